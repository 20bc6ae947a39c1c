// Incremental dumps: the table of directories known to this run, the scan
// that decides which entries of a directory go into its dumpdir
// (dumpdir.h), the snapshot file, and at extraction the rename records and
// the purge that make a restored tree match the dumped one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dumpdir.h"
#include "member.h"

struct name_node;

// ---------------------------------------------------------------------------
// The directory table.

enum children_type { NO_CHILDREN = 0, CHANGED_CHILDREN = 1, ALL_CHILDREN = 2 };

inline constexpr unsigned DIRF_INIT = 0x01;     // initialised in this run
inline constexpr unsigned DIRF_NFS = 0x02;      // on an NFS file system
inline constexpr unsigned DIRF_FOUND = 0x04;    // found in this run (goes to the snapshot)
inline constexpr unsigned DIRF_NEW = 0x08;      // not known to the snapshot
inline constexpr unsigned DIRF_RENAMED = 0x10;  // renamed since the snapshot

// What the dump needs of a file's status, in less room than struct stat:
// the scan keeps one for every file it marks Y until the file is archived.
struct examined_file {
  dev_t dev;
  ino_t ino;
  off_t size;
  blkcnt_t blocks;
  nlink_t nlink;
  int64_t atime_sec, mtime_sec, ctime_sec;
  uint32_t atime_nsec, mtime_nsec, ctime_nsec;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  uint32_t blksize;
};

struct directory {
  directory* next = nullptr;  // insertion order
  struct timespec mtime {};
  dev_t device_number = 0;
  ino_t inode_number = 0;
  dumpdir_ptr dump;   // this run's contents after a scan, else the snapshot's
  dumpdir_ptr idump;  // the snapshot's contents, kept when the directory is rescanned
  int children = NO_CHILDREN;
  unsigned flags = 0;
  directory* orig = nullptr;  // a renamed directory: the record it was renamed from
  std::optional<std::string> tagfile;  // the only entry archived, under an exclusion tag
  std::string caname;  // absolute canonical name
  std::string name;    // as given, one trailing slash removed
  // The status the last scan found for each Y entry of dump, in the order
  // of the entries, kept until the entries are archived so that they are
  // not examined twice.
  std::vector<examined_file> entry_stats;
};

// Creates and indexes a record (children CHANGED_CHILDREN); contents may be null.
directory* note_directory(const char* name, struct timespec mtime, dev_t dev, ino_t ino, bool nfs, bool found,
                          const char* contents, size_t contents_size = 0);
// Look-ups by canonical name (of name) and by device and inode.
directory* find_directory(const char* name);
directory* find_directory_meta(dev_t dev, ino_t ino);
// Rewrites the leading directory old_prefix of every record's name.
void dirlist_replace_prefix(const char* old_prefix, const char* new_prefix);
// The same for one record.
void rebase_directory(directory* dir, const char* old_prefix, size_t old_len, const char* new_prefix,
                      size_t new_len);
// Every record in insertion order.
directory* directory_list_head();
// Forgets every record (the table lives until the run ends; tests reuse it).
void directory_table_clear();

// Decides about directory dir and its entries; the record, or null when the
// directory cannot be examined.  device is that of the top-level directory
// being dumped; cmdline tells whether the user named dir.
directory* scan_directory(const char* dir, dev_t device, bool cmdline);
// Scans the node's directory and stores the record in the node.
void name_fill_directory(name_node* node, dev_t device, bool cmdline);

// The dump contents of a record, or null; the safe form gives an empty
// dumpdir instead of null.
const char* directory_contents(const directory* dir);
const char* safe_directory_contents(const directory* dir);

// Refreshes the recorded modification time of file's parent directory.
void update_parent_directory(const char* file);

// ---------------------------------------------------------------------------
// The snapshot file (--listed-incremental).

// Opens (creating, and under --level=0 truncating) and reads the snapshot;
// the stream stays open for write_directory_file.
void read_directory_file();
// Rewrites the snapshot from the records found in this run; nothing when no
// snapshot is open.
void write_directory_file();
// Reads snapshot contents from an open stream, as read_directory_file does
// after opening; name is the snapshot's name in messages.
void read_directory_stream(FILE* fp, const char* name);
// The threshold date in effect: the date the snapshot gave, once one is
// read, else the -N (--newer) date.  Files and members older than it are
// left out; threshold_date_p tells whether there is one.
struct timespec threshold_date();
bool threshold_date_p();

// ---------------------------------------------------------------------------
// Creating.

// The name list expanded into the directory trees, sorted and de-duplicated.
void collect_and_sort_names();
// What the incremental scan and dump call back in create (the driver
// installs it at start-up; comparing scans directories too): the dumping of
// one file (examined: its status from the scan, when the scan saw it as a
// regular file), the first exclusion tag present in a directory, and the
// --verbose note about one.
struct exclusion_tag;
struct incremental_dump_hooks {
  void (*dump_file)(const char* p, bool top_level, dev_t parent_device, const struct stat* examined);
  const exclusion_tag* (*check_exclusion_tags)(const char* dirname);
  void (*exclusion_tag_warning)(const char* dirname, const char* tagname, const char* message);
};
void set_incremental_dump_hooks(const incremental_dump_hooks& hooks);
// Archives an expanded name list: every name, then the Y entries of each
// directory's dumpdir.
void dump_incremental_names();
// The record of the directory whose own member is being written, or null.
const directory* current_dump_directory();
// Adds the rename records of this run to the record's dump.
void append_incremental_renames(directory* dir);

// ---------------------------------------------------------------------------
// Reading.

// True when the rename records are well formed and every name is safe;
// each problem is reported (exit status 2).
bool dumpdir_ok(std::string_view contents);
// What extraction lends the incremental part of extracting a directory: the
// renaming of a directory (making its missing parents as extraction makes
// them) and the device extraction started on (for --one-file-system).
struct directory_extraction {
  bool (*rename_directory)(const member& m, const char* src, const char* dst);
  dev_t root_device;
};
// The incremental part of extracting directory member m, named dir: replays
// the renames and removes what the dumpdir does not list; when that cannot
// be done the member's data is skipped.
void purge_directory(member& m, const char* dir, const directory_extraction& how);
// Scans directory name as a dump would and compares the scanned entries
// with the archived ones: 1 when they differ, 0 when they agree, -1 when
// the directory gave no contents.
int compare_dumpdir(const char* name, std::string_view archived);
