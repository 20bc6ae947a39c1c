// The settings record and the types shared by every module of the archiver.
//
// Settings are process-wide variables written only while the command line is
// decoded (and by the defaults applied right after it); every module reads
// them afterwards.  Each is declared (and defined) here exactly once.  What
// changes as the run goes on belongs to the module that owns it: the format
// being written to the format table (append takes it from the archive's
// last member), the volume in use and the names given for it at a volume
// change to volume_names, the listing stream and the exit status to the
// diagnostics, and the threshold date a snapshot file gives to the
// incremental module.  The extraction's defaults are read once, by the
// extraction module.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/backupfile.h"
#include "kuv/modechange.h"
#include "header_block.h"

// Identity texts.
inline constexpr const char* PACKAGE_NAME = "KUV pelk";
inline constexpr const char* PACKAGE_VERSION = "1.23";
inline constexpr const char* DEFAULT_ARCHIVE = "-";
#ifndef PELK_TAPD_COMMAND
#define PELK_TAPD_COMMAND "/usr/local/libexec/tapd"
#endif
inline constexpr const char* DEFAULT_TAPD_COMMAND = PELK_TAPD_COMMAND;
inline constexpr const char* DEFAULT_RSH_COMMAND = "/usr/bin/rsh";

inline constexpr int DEFAULT_BLOCKING = 20;

template <typename T> constexpr T type_minimum() { return std::numeric_limits<T>::min(); }
template <typename T> constexpr T type_maximum() { return std::numeric_limits<T>::max(); }

// The 512-byte blocks that size bytes of member data take (none for a
// negative size), and the bytes of those blocks.  Sizes read from an
// archive become blocks only through these: rounding up the bytes of a
// size near the largest offset passes it, so the bytes are none there (no
// archive holds that much).
constexpr off_t size_blocks(off_t size) { return size <= 0 ? 0 : size / BLOCKSIZE + (size % BLOCKSIZE != 0); }
constexpr std::optional<off_t> size_block_bytes(off_t size) {
  off_t blocks = size_blocks(size);
  if (blocks > type_maximum<off_t>() / BLOCKSIZE) return std::nullopt;
  return blocks * BLOCKSIZE;
}

// ---------------------------------------------------------------------------
// Enumerations.

enum pelk_format {
  DEFAULT_FORMAT = 0,
  V7_FORMAT = 1,
  OLDKUV_FORMAT = 2,
  USTAR_FORMAT = 3,
  POSIX_FORMAT = 4,
  STAR_FORMAT = 5,
  KUV_FORMAT = 6,
};

enum subcommand {
  UNKNOWN_SUBCOMMAND = 0,
  APPEND_SUBCOMMAND = 1,
  CAT_SUBCOMMAND = 2,
  CREATE_SUBCOMMAND = 3,
  DELETE_SUBCOMMAND = 4,
  DIFF_SUBCOMMAND = 5,
  EXTRACT_SUBCOMMAND = 6,
  LIST_SUBCOMMAND = 7,
  UPDATE_SUBCOMMAND = 8,
  TEST_LABEL_SUBCOMMAND = 9,
};

enum header_status {
  HEADER_STILL_UNREAD = 0,
  HEADER_SUCCESS = 1,
  HEADER_SUCCESS_EXTENDED = 2,
  HEADER_ZERO_BLOCK = 3,
  HEADER_END_OF_FILE = 4,
  HEADER_FAILURE = 5,
};

enum read_header_mode {
  read_header_auto = 0,
  read_header_x_raw = 1,
  read_header_x_global = 2,
};

enum dump_status {
  dump_status_ok,
  dump_status_short,
  dump_status_fail,
  dump_status_not_implemented,
};

enum atime_preserve {
  no_atime_preserve = 0,
  replace_atime_preserve = 1,
  system_atime_preserve = 2,
};

enum old_files {
  DEFAULT_OLD_FILES = 0,          // overwrite files, keep nothing special
  NO_OVERWRITE_DIR_OLD_FILES = 1, // keep metadata of existing directories
  OVERWRITE_OLD_FILES = 2,
  UNLINK_FIRST_OLD_FILES = 3,
  KEEP_OLD_FILES = 4,
  KEEP_NEWER_FILES = 5,
};


// Access modes of the record buffer.
enum access_mode {
  ACCESS_READ = 0,
  ACCESS_WRITE = 1,
  ACCESS_UPDATE = 2,
};

// ---------------------------------------------------------------------------
// Warning classes (bits of warning_option).

inline constexpr int WARN_ALONE_ZERO_BLOCK = 0x00001;
inline constexpr int WARN_BAD_DUMPDIR = 0x00002;
inline constexpr int WARN_CACHEDIR = 0x00004;
inline constexpr int WARN_CONTIGUOUS_CAST = 0x00008;
inline constexpr int WARN_FILE_CHANGED = 0x00010;
inline constexpr int WARN_FILE_IGNORED = 0x00020;
inline constexpr int WARN_FILE_REMOVED = 0x00040;
inline constexpr int WARN_FILE_SHRANK = 0x00080;
inline constexpr int WARN_FILE_UNCHANGED = 0x00100;
inline constexpr int WARN_FILENAME_WITH_NULS = 0x00200;
inline constexpr int WARN_IGNORE_ARCHIVE = 0x00400;
inline constexpr int WARN_IGNORE_NEWER = 0x00800;
inline constexpr int WARN_NEW_DIRECTORY = 0x01000;
inline constexpr int WARN_RENAME_DIRECTORY = 0x02000;
inline constexpr int WARN_SYMLINK_CAST = 0x04000;
inline constexpr int WARN_TIMESTAMP = 0x08000;
inline constexpr int WARN_UNKNOWN_CAST = 0x10000;
inline constexpr int WARN_UNKNOWN_KEYWORD = 0x20000;
inline constexpr int WARN_XDEV = 0x40000;
inline constexpr int WARN_XATTR_READ = 0x80000;     // attributes, ACLs or flags could not be read
inline constexpr int WARN_XATTR_WRITE = 0x100000;   // ... could not be applied, or were skipped
inline constexpr int WARN_XATTR_RECORD = 0x200000;  // a record of them could not be decoded
inline constexpr int WARN_ALL = 0x3fffff & ~(WARN_NEW_DIRECTORY | WARN_RENAME_DIRECTORY);
inline constexpr int WARN_VERBOSE_WARNINGS = WARN_NEW_DIRECTORY | WARN_RENAME_DIRECTORY;

// ---------------------------------------------------------------------------
// The member record.

struct sparse_region {
  off_t offset;
  off_t numbytes;
};

// A member's pending extended header: the raw records as read or being built.
struct xheader {
  std::string buffer; // the records (read: the data of the 'x' member)
  size_t size = 0;    // bytes of records in buffer
  bool finished = false;
  bool binary_names = false; // written: a "hdrcharset=BINARY" record is in buffer
  std::string pending; // value being assembled by the string builder
};

// A member's extended attributes, ACLs and file flags, as read from the
// file system or decoded from its records.  Empty when it carries none.
struct xattr_entry {
  std::string name;
  std::string value;  // any bytes
};
struct member_xattrs {
  std::vector<xattr_entry> xattrs;  // in the order found; names unique
  // Attributes of the base64 record form, reconciled with the raw form once
  // the member's records are all decoded.
  std::vector<xattr_entry> base64_xattrs;
  std::optional<std::string> acl_access;   // the text form, entries joined by commas
  std::optional<std::string> acl_default;
  std::optional<std::string> fflags;       // flag names joined by commas
  bool empty() const { return xattrs.empty() && !acl_access && !acl_default && !fflags; }
};

struct pelk_stat_info {
  std::string stored_name;   // name exactly as read from the archive
  std::string name;          // name after slash removal, safe-name processing, stripping, transformation
  bool trailing_slash = false;
  std::string link_target;
  std::string uname;         // empty when the header field is empty
  std::string gname;
  struct stat st {};
  struct timespec atime {};
  struct timespec mtime {};
  struct timespec ctime {};
  off_t stored_size = 0;     // size of the data as stored (differs for sparse members)
  bool sparse = false;
  unsigned sparse_version_major = 0;
  unsigned sparse_version_minor = 0;
  std::vector<sparse_region> sparse_map; // used entries = size(), capacity = capacity()
  xheader ext_header;
  bool dumpdir_member = false;
  bool data_consumed = false;
  std::optional<std::string> dumpdir; // the dump-directory contents (entries end in NUL)
  member_xattrs xattrs;
};

// Every part of the record owns its memory, so starting and releasing a
// record are both a reset.  Releasing copies a blank record over this one:
// every field is reset, and the texts and lists keep their room for the
// next member, which the member loop reads into the same record.
inline void pelk_stat_init(pelk_stat_info* st) { *st = pelk_stat_info{}; }
inline void pelk_stat_destroy(pelk_stat_info* st) {
  static const pelk_stat_info blank{};
  *st = blank;
}

// Stores name as the member's given name stored_name and, without its
// trailing slashes (a name made only of slashes keeps one), as its member
// name; trailing_slash tells whether any were removed.  The header reader
// and the "path" records both name members through it.
inline void set_member_name(pelk_stat_info* st, std::string_view name) {
  // Into the room the record kept from the previous member.
  st->stored_name.assign(name);
  const std::string& given = st->stored_name;
  size_t len = given.size();
  while (len > 1 && given[len - 1] == '/') len--;
  st->trailing_slash = len < given.size();
  st->name.assign(given, 0, len);
}

// Byte size of dumpdir contents (entries ended by a NUL, the whole ended by
// an empty entry), the final NUL included.
inline size_t dumpdir_size(const char* contents) {
  size_t total = 0;
  for (;;) {
    size_t n = std::char_traits<char>::length(contents + total);
    total += n + 1;
    if (n == 0) return total;
  }
}

// ---------------------------------------------------------------------------
// The settings record.

inline int subcommand_option = UNKNOWN_SUBCOMMAND;
// The format chosen: the one the command line named, else the default for
// the operation.  What is written is the format module's writing_format().
inline pelk_format archive_format = DEFAULT_FORMAT;
// The format the command line named (DEFAULT_FORMAT when none).
inline pelk_format archive_format_option = DEFAULT_FORMAT;
inline std::vector<std::string> archive_name_array; // from -f, in order
inline size_t archive_names = 0;                    // entries used
inline int blocking_factor = DEFAULT_BLOCKING;
inline size_t record_size = DEFAULT_BLOCKING * BLOCKSIZE;
inline const char* use_compress_program_option = nullptr;
inline bool force_local_option = false;
inline const char* tapd_command = DEFAULT_TAPD_COMMAND;
inline const char* rsh_command_option = nullptr;
inline bool multi_volume_option = false;
inline double tape_length_option = 0;
inline const char* info_script_option = nullptr;
inline const char* volno_file_option = nullptr;
inline const char* volume_label_option = nullptr;
inline bool read_full_records_option = false;
inline bool ignore_zeros_option = false;
inline int seek_option = -1;
inline bool verify_option = false;
inline const char* index_file_name = nullptr;
inline bool files_from_option = false;
inline int filename_terminator = '\n';
inline bool unquote_option = true;
inline int recursion_option = 1 << 3; // the leading-directory match flag
inline bool starting_file_option = false;
inline uintmax_t occurrence_option = 0;
struct exclude;
inline exclude* excluded = nullptr;
inline bool absolute_names_option = false;
// --one-top-level: the directory every extracted member goes under; empty
// when not asked for.
inline std::string one_top_level_dir;
inline size_t strip_name_components = 0;
inline bool show_transformed_names_option = false;
inline bool show_omitted_dirs_option = false;
// -N (--newer): the threshold date given; the one in effect, which a
// snapshot file may give instead, is the incremental module's threshold_date().
inline struct timespec newer_mtime_option = {type_minimum<time_t>(), -1};
inline bool after_date_option = false;
inline bool dereference_option = false;
inline bool hard_dereference_option = false;
inline bool one_file_system_option = false;
inline uid_t owner_option = static_cast<uid_t>(-1);
inline gid_t group_option = static_cast<gid_t>(-1);
inline struct timespec mtime_option = {0, 0};
inline bool set_mtime_option = false;
// --clamp-mtime: mtime_option only for members newer than it.
inline bool clamp_mtime_option = false;
inline std::optional<mode_changes> mode_option;
inline mode_t initial_umask = 0;
inline int atime_preserve_option = no_atime_preserve;
inline bool sparse_option = false;
inline int pelk_sparse_major = 1;
inline int pelk_sparse_minor = 0;
inline bool incremental_option = false;
inline const char* listed_incremental_option = nullptr;
inline int incremental_level = -1;
inline bool check_device_option = true;
inline bool remove_files_option = false;
// --no-wait-lock: a writer that finds the archive locked by another stops.
inline bool no_wait_lock_option = false;
inline int check_links_option = 0;
inline bool numeric_owner_option = false;
inline int old_files_option = DEFAULT_OLD_FILES;
inline bool recursive_unlink_option = false;
inline int same_owner_option = 0;
inline int same_permissions_option = 0;
inline bool same_order_option = false;
inline bool touch_option = false;
inline bool to_stdout_option = false;
inline const char* to_command_option = nullptr;
inline bool ignore_command_error_option = false;
inline bool delay_directory_restore_option = false;
inline bool backup_option = false;
inline backup_kind backup_type = no_backups;
inline const char* simple_backup_suffix = "~";
inline bool interactive_option = false;
inline bool ignore_failed_read_option = false;
inline bool restrict_option = false;
inline int verbose_option = 0;
inline int warning_option = WARN_ALL;
inline int checkpoint_option = 0;
inline bool totals_option = false;
inline bool progress_option = false;  // --progress
inline bool block_number_option = false;
// --list-format: the member lines as text or as one JSON object each.
enum list_format { LIST_FORMAT_TEXT, LIST_FORMAT_JSON };
inline list_format list_format_option = LIST_FORMAT_TEXT;
inline bool utc_option = false;
// --sort: the order of a directory's entries (and of the given names) when
// creating.
enum sort_order { SORT_NONE, SORT_NAME, SORT_INODE };
inline sort_order sort_option = SORT_NONE;
// --xattrs, --acls, --selinux; the include and exclude patterns on
// attribute names, in the order given.
inline bool xattrs_option = false;
inline bool acls_option = false;
inline bool selinux_option = false;
inline std::vector<std::string> xattrs_include_option;
inline std::vector<std::string> xattrs_exclude_option;

// True when -N gave a threshold date.
inline bool newer_mtime_option_set() { return newer_mtime_option.tv_nsec >= 0; }

// ---------------------------------------------------------------------------
// The option letter of a subcommand.
const char* subcommand_string(int value);

// Orders two times: -1, 0 or 1.
inline int timespec_cmp(struct timespec a, struct timespec b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}
