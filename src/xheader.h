// Extended (pax) headers: the record syntax, the keyword table, building
// the extended headers of members and of the archive (the header writer
// writes them), reading and applying them, the --pax-option settings, and the conversion of text
// values between the local character set and UTF-8.
//
// A record is "LEN KEYWORD=VALUE\n", where LEN counts the whole record, its
// own digits included.  The value is taken by length, so it may hold any
// byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common.h"

// The archive's volume label, from a 'V' header or a global extended header
// (decoded here; the listing and the volume changer read it); empty optional
// when none is known.
inline std::optional<std::string> volume_label;

// ---------------------------------------------------------------------------
// Settings from --pax-option (written while the options are parsed).

// Name templates of 'x' and 'g' headers; empty means the default, which is
// filled in on first use ("%d/PaxHeaders.%p/%f", and "$TMPDIR/GlobalHead.%p.%n"
// with "/tmp" when TMPDIR is unset).
inline std::string exthdr_name;
inline std::string globexthdr_name;
// Fixed dates for the two kinds of header.
inline bool exthdr_mtime_option = false;
inline time_t exthdr_mtime = 0;
inline bool globexthdr_mtime_option = false;
inline time_t globexthdr_mtime = 0;
// Global headers written so far in this run.
inline uintmax_t global_header_count = 0;

// What the first header of a volume says it continues (from the volume
// records of a global header); empty and 0 when nothing.
inline std::optional<std::string> continued_file_name;
inline uintmax_t continued_file_size = 0;
inline uintmax_t continued_file_offset = 0;

// ---------------------------------------------------------------------------
// Writing.

// Appends the keyword's record, built from the member record, to the
// member's extended data.  data is what the keyword needs beyond the member
// record: a const struct timespec* for "mtime" (null: the member's own
// time), a const size_t* map index for "KUV.sparse.offset" and
// "KUV.sparse.numbytes", the const char* dump-directory contents for
// "KUV.dumpdir", a const char* text for "KUV.volume.label" and
// "KUV.volume.filename", a const uintmax_t* for "KUV.volume.size" and
// "KUV.volume.offset"; null otherwise.  Nothing happens when the data is
// finished, the keyword is unknown or has no coder, or --pax-option deletes
// or overrides it.
void xheader_store(const char* keyword, pelk_stat_info* st, const void* data);

// Build one record from pieces: begin, add each piece, then end with the
// keyword.  end returns false (after an error) when the record cannot be
// made; the pieces are then dropped.
void xheader_string_begin(xheader* xhdr);
void xheader_string_add(xheader* xhdr, const char* s);
bool xheader_string_end(xheader* xhdr, const char* keyword);

// Appends the "keyword:=value" records of --pax-option and marks the data
// finished; nothing can be added afterwards.
void xheader_finish(xheader* xhdr);
// Adds the "keyword=value" records of --pax-option for a global header to
// whatever xhdr already holds (volume records) and finishes it; false when
// there is nothing to say.  The header writer's xheader_write_global writes
// it.
bool xheader_finish_global(xheader* xhdr);
// True when --pax-option gave "keyword=value" records for a global header.
bool xheader_global_records_p();

// The name for the member's 'x' header, and for the next 'g' header.
std::string xheader_xhdr_name(const pelk_stat_info* st);
std::string xheader_ghdr_name();
// Expands a name template: %d the safe directory part of the member's
// given name, %f its last component (both empty without a member), %p the
// process id, %n the number n, %% a percent sign; trailing slashes removed.
std::string xheader_format_name(const pelk_stat_info* st, const char* fmt, uintmax_t n);

// Releases the data; it becomes empty and not finished.
void xheader_destroy(xheader* xhdr);


// True when a --pax-option delete pattern matches the keyword.
bool xheader_keyword_deleted_p(const char* keyword);

// ---------------------------------------------------------------------------
// Reading.

// Collects an extended header from the record buffer: the header block is
// consumed, and xhdr->buffer receives the header block, the size bytes of
// data after it and a NUL; xhdr->size is the data size.  An archive that
// ends inside the data is fatal.
void xheader_read(xheader* xhdr, union block* header, off_t size);
// Applies, in this order, the "keyword=value" options, the records of the
// last global header, the member's own records and the "keyword:=value"
// options to the member record.
void xheader_decode(pelk_stat_info* st);
// Names the member from its own "path" and "KUV.sparse.name" records, so
// that members are selected by the names they are extracted under; nothing
// is reported (xheader_decode does that).
void xheader_decode_name(pelk_stat_info* st);
// Takes in a global header read by xheader_read: volume records apply at
// once, every other record is kept for the members that follow.
void xheader_decode_global(xheader* xhdr);

// Decodes the records of data (size bytes, followed by a NUL at data[size])
// and calls handler for each with the keyword and value.  Returns false
// after reporting a malformed record; records before it have been handled.
using xheader_record_handler = void (*)(void* closure, const std::string& keyword, std::string_view value);
bool xheader_decode_records(const char* data, size_t size, xheader_record_handler handler, void* closure);

// Appends one record "LEN KEYWORD=VALUE\n" to out.
void xheader_print_n(std::string* out, std::string_view keyword, std::string_view value);

// ---------------------------------------------------------------------------
// Options.

// Parses one --pax-option argument (values in braces already replaced).
void xheader_set_option(const char* text);
// Forgets every --pax-option setting and the records of the last global
// header read (for running several archives in one process, as the tests
// do).
void xheader_reset_options();

// ---------------------------------------------------------------------------
// Text conversion.

// Opens the conversion for one direction (true: local to UTF-8) unless that
// was tried before; false when it cannot be done.
bool utf8_init(bool to_utf);
// Converts a NUL-terminated text to UTF-8 (to_utf) or from UTF-8 to the
// local character set; false when the conversion cannot be done (*out may then
// hold anything).
bool utf8_convert(bool to_utf, const char* input, std::string* out);
// True when no byte of the text is 0x80 or above.
bool string_ascii_p(const char* s);
