// The header writer: turns a member record into the header block (and the
// long-name records or extended header in front of it) in the format chosen
// for writing, and ends the archive.
//
// Blocks come from the record buffer.  Each header is committed whole, with
// its checksum, once every field is filled; a member that is refused leaves
// nothing committed, so the next header reuses its block.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "common.h"
#include "member.h"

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

// The -v line of a member header about to be committed.  The writer calls
// it with the filled header (before the extended header goes out, so that
// the line comes where it always came); the driver installs it, and until
// then nothing is listed.
using header_lister = void (*)(pelk_stat_info* st, union block* header, off_t block_ordinal);
void set_header_lister(header_lister list);

// What write_member_header made of a member.
enum class header_write_status {
  written,
  refused,       // the member cannot be stored (reported)
  link_refused,  // its link target cannot be stored (reported)
};

// Writes everything of m that comes before its data, in the format being
// written, and commits it: the long-name record or extended record of a
// long link target, the member header (with m.typeflag unless 0, the
// format's regular type; the link target for links; for KUVTYPE_SPARSE the
// real size, the stored size and the map, with the extension blocks after
// the header) under m.header_name and m.header_size where they are set, and
// its extended header, m.dumpdir among its records where the format keeps
// dumpdirs there.  The caller sets m.info.st.st_size first (0 for links,
// directories and special files; a dumpdir's size where the dumpdir is the
// member's data).  The installed lister shows the member, with
// block_ordinal, the block number captured before its first block.
// m.format and m.header receive the format and the committed block.  When
// the member is refused, nothing of it is committed and its pending
// extended records are dropped.
header_write_status write_member_header(member& m, off_t block_ordinal);

// The volume label header (typeflag V): st->name as its name, dated
// st->mtime, with the kuv magic; listed like a member when list is set.
void write_label_header(pelk_stat_info* st, bool list);
// The continuation header (typeflag M) of a member continued from the
// previous volume: its name, the bytes left and the offset they start at.
void write_continuation_header(const char* name, off_t size_left, off_t offset);
// A header for a record the archiver makes itself, committed: name, size,
// mtime and typeflag type, mode 0100644, the running process's real ids,
// ustar magic.
void write_private_header(const char* name, size_t size, time_t t, char type);
// Fills b as the label header the listing shows for a label that a global
// header carried: typeflag V, dated as dated_by (undated when null).
void fill_label_block(union block* b, const union block* dated_by);

// The position of the slash that splits a ustar name of length bytes into
// prefix and name: the rightmost one within the first 156 bytes, never the
// first byte nor a trailing slash; 0 when there is none.
size_t split_long_name(const char* name, size_t length);

// Writes the archive's global header: the "keyword=value" records of
// --pax-option together with whatever xhdr already holds (volume records).
// Nothing is written when there is nothing to say.
void xheader_write_global(xheader* xhdr);

// ---------------------------------------------------------------------------
// End of archive and missing data.

// Two zero blocks at least, then zeros to the end of the record.
void write_eot();
// Zero blocks standing in for size_left bytes of data that ended early.
void pad_archive(off_t size_left);
