// The header writer: turns a member record into the header block (and the
// long-name records or extended header in front of it) in the format chosen
// for writing, and ends the archive.
//
// Blocks come from the record buffer.  A header handed out by start_header
// or start_private_header stays uncommitted until finish_header or
// simple_finish_header commits it; a header that is refused is never
// committed, so the next one reuses its block.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "common.h"
#include "options.h"

// ---------------------------------------------------------------------------
// Numeric fields.
//
// A field of size bytes holds size-1 octal digits and a NUL.  A value that
// does not fit goes into base-256 in the kuv and oldkuv formats (first byte
// 0x80, or 0xFF when negative, then the two's complement, most significant
// byte first).  Otherwise it is refused: "value V out of TYPE range MIN..MAX"
// (exit status 2, field untouched, false returned), or, when a substitute is
// given and the format is kuv or oldkuv, the substitute is written after a
// warning ending in "; substituting S".

// Gives the value to write instead of one that fits nowhere: its magnitude,
// with *negative telling whether it is negative.
using substitute_fn = uintmax_t (*)(bool* negative);

// value is the number's two's complement when negative is set.  type names
// the value's type in messages.
bool to_chars(bool negative, uintmax_t value, substitute_fn substitute, char* where, size_t size,
              const char* type);
// The refusal or substitution step of to_chars; kuv_format tells whether the
// range shown is the base-256 one (and whether the substitute applies).
bool to_chars_subst(bool negative, bool kuv_format, uintmax_t value, substitute_fn substitute, char* where,
                    size_t size, const char* type);
// digits octal digits, zero-padded on the left (no NUL is written).
void to_octal(uintmax_t value, char* where, size_t digits);
// size bytes of the two's complement of value, most significant first.
void to_base256(bool negative, uintmax_t value, char* where, size_t size);

// The typed writers; each returns false after a range message.
bool off_to_chars(off_t v, char* where, size_t size);
bool time_to_chars(time_t v, char* where, size_t size);
bool uid_to_chars(uid_t v, char* where, size_t size);  // substitute: uid_substitute
bool gid_to_chars(gid_t v, char* where, size_t size);  // substitute: gid_substitute
bool major_to_chars(unsigned v, char* where, size_t size);
bool minor_to_chars(unsigned v, char* where, size_t size);
// Permission bits only in ustar, posix and kuv; the whole mode, file type
// included, in v7 and oldkuv.
bool mode_to_chars(mode_t v, char* where, size_t size);
bool size_to_chars(size_t v, char* where, size_t size);
bool uintmax_to_chars(uintmax_t v, char* where, size_t size);

// ---------------------------------------------------------------------------
// Text fields.  Header blocks are zero-filled first, so what is not copied
// stays NUL.

// Copies up to size bytes, stopping after the terminating NUL: a text that
// fills the field has no NUL.
void pelk_copy_str(char* dst, const char* src, size_t size);
// The same; in oldkuv the last byte of the field is then forced to NUL.
void pelk_name_copy_str(char* dst, const char* src, size_t size);
// Copies at most size-1 bytes and always ends the field with a NUL.
void string_to_chars(const char* src, char* dst, size_t size);

// ---------------------------------------------------------------------------
// Member headers.

// Takes the next free block, zero-fills it and fills every field except the
// typeflag-specific ones (linkname, device numbers for other than devices)
// and the checksum; long-name records the format needs are written first.
// The caller sets st->st.st_size before the call (0 for links, directories
// and special files), then sets what its member type needs and calls
// finish_header.  Null when the member cannot be stored (already reported).
union block* start_header(pelk_stat_info* st);
// Lists the member when verbose, writes its extended header in front of it,
// and commits the block with its checksum.  block_ordinal is the block
// number captured before the member's first header block (-1 for long-name
// records); it goes to the listing.
void finish_header(pelk_stat_info* st, union block* header, off_t block_ordinal);
// Checksum and commit only.
void simple_finish_header(union block* header);
// A fresh header block for a record the archiver makes itself (long names,
// extended headers): name, size, mtime, mode 0100644, the running process's
// real ids, ustar magic.  The caller sets the typeflag and finishes it.
union block* start_private_header(const char* name, size_t size, time_t t);
// Writes the member's pending extended header (typeflag 'g' when global,
// else 'x') over the block that holds the uncommitted header, and moves the
// header to the next free block, which is returned.  Without pending data
// the header is returned as it stands.
union block* write_extended(bool global, pelk_stat_info* st, union block* old_header);

// Name and link-target placement.  Each returns the fresh header block
// holding st->name, or null after a refusal.
union block* write_header_name(pelk_stat_info* st);
union block* write_long_name(pelk_stat_info* st);
union block* write_short_name(pelk_stat_info* st);
// The name split over prefix and name fields.
union block* write_ustar_long_name(const char* name);
// The position of the slash that splits a ustar name of length bytes into
// prefix and name: the rightmost one within the first 156 bytes, never the
// first byte nor a trailing slash; 0 when there is none.
size_t split_long_name(const char* name, size_t length);
// Stores a link target longer than the linkname field ahead of the member
// (called before start_header); false when the format cannot hold it.
bool write_long_link(pelk_stat_info* st);
// A long-name record of typeflag type ('L' for a name, 'K' for a link
// target) holding name and its NUL.
void write_kuv_long_link(pelk_stat_info* st, const char* name, char type);

// ---------------------------------------------------------------------------
// End of archive and missing data.

// Two zero blocks at least, then zeros to the end of the record.
void write_eot();
// Zero blocks standing in for size_left bytes of data that ended early.
void pad_archive(off_t size_left);

// ---------------------------------------------------------------------------
// The create operation and the per-file archiving that appending shares.

// The -c subcommand: archives every name of the name list (with the -C
// directory changes between them), ends the archive and carries out the
// removals that --remove-files queued.
void create_archive();

// Archives the file p and, for a directory, everything below it.
// top_level is true for names the user gave; parent_device is the device of
// the directory being walked (0 for top-level names), so that
// --one-file-system can tell mount points.
void dump_file(const char* p, bool top_level, dev_t parent_device);

// Writes the header and data of a regular file from fd (-1: nothing is read
// and zeros stand for the data).  The data always fills the size the header
// declares: what cannot be read is padded with zeros (status short).
dump_status dump_regular_file(int fd, pelk_stat_info* st);

// Reads the entries of the open directory fd (closing it in every case) and
// archives the directory's member and its contents; false when the entries
// could not be read or the member was refused (already reported).
bool dump_dir(int fd, pelk_stat_info* st, bool top_level, dev_t parent_device);

// entries: NUL-terminated names ended by an empty one.  False when the
// directory's own member was refused (its contents are then not walked).
bool dump_dir_with_entries(const char* entries, pelk_stat_info* st, bool top_level, dev_t parent_device);

// Writes a hard-link member when the file's device and inode were archived
// before under another name; true when the member was written (or refused
// after its long link name failed).
bool dump_hard_link(pelk_stat_info* st);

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
