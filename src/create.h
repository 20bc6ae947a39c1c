// Creating archives (-c) and the per-file archiving that appending shares:
// the walk over names and directory trees, hard links, exclusion tags and
// the data of regular files and directories.  The header blocks themselves
// come from the header writer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "common.h"
#include "member.h"
#include "names.h"

// ---------------------------------------------------------------------------
// The create operation and the per-file archiving that appending shares.

// The -c subcommand: archives every name of the name list (with the -C
// directory changes between them), ends the archive and carries out the
// removals that --remove-files queued.
void create_archive();

// Archives the file p and, for a directory, everything below it.
// top_level is true for names the user gave; parent_device is the device of
// the directory being walked (0 for top-level names), so that
// --one-file-system can tell mount points.  examined, when not null, is
// what a scan found at p just before (the incremental walk's status of a
// regular file): the file is not examined again.
void dump_file(const char* p, bool top_level, dev_t parent_device, const struct stat* examined = nullptr);

// Writes the header and data of a regular file from fd (-1: nothing is read
// and zeros stand for the data).  The data always fills the size the header
// declares: what cannot be read is padded with zeros (status short).
dump_status dump_regular_file(int fd, member& m);

// Reads the entries of the open directory fd (closing it in every case) and
// archives the directory's member and its contents; false when the entries
// could not be read or the member was refused (already reported).
bool dump_dir(int fd, member& m, bool top_level, dev_t parent_device);

// entries: NUL-terminated names ended by an empty one.  False when the
// directory's own member was refused (its contents are then not walked).
bool dump_dir_with_entries(const char* entries, member& m, bool top_level, dev_t parent_device);

// Writes a hard-link member when the file's device and inode were archived
// before under another name; true when the member was written (or refused
// after its long link name failed).
bool dump_hard_link(member& m);

// Remembers an archived file that has further links, so later names of it
// become link members and --check-links can report the ones never met.
void file_count_links(pelk_stat_info* st);

// "Missing links to NAME." for every file whose links were not all archived.
void check_links();

// The first exclusion tag (most recently given first) present in dirname,
// or null when none applies.
const exclusion_tag* check_exclusion_tags(const char* dirname);

// True when the file begins with the cache directory tag signature.
bool cachedir_file_p(const char* name);

// Whether a regular file's contents must be read: not for an empty file
// everyone may read, and on the null device only when the totals need a
// sparse file's real size.
bool file_dumpable_p(const pelk_stat_info* st);

// Reduces trailing slashes to exactly one; all slashes become "/".
void ensure_slash(std::string* name);

// "NAME: Unknown file type; file ignored"; exit status 2 unless
// --ignore-failed-read.
void unknown_file_error(const char* name);

// With --verbose: "DIR: contains a cache directory tag TAG; MESSAGE".
void exclusion_tag_warning(const char* dirname, const char* tagname, const char* message);
