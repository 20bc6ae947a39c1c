// The header reader: the header checksum, the numeric field readers, and the
// reading of the next member header (with its long-name records and extended
// headers) into a member record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common.h"

// Reader state.
inline union block* current_header = nullptr;  // points into the record buffer
inline pelk_format current_format = DEFAULT_FORMAT;
// The long-name record that named the current member: its header block and
// data, zero-padded to recent_long_name_blocks whole blocks (empty and 0
// when none).
inline std::string recent_long_name;
inline size_t recent_long_name_blocks = 0;
// The same for the long link name.
inline std::string recent_long_link;
inline size_t recent_long_link_blocks = 0;
// A copy of the last global extended header block read.
inline std::unique_ptr<union block> recent_global_header;

// zero_block for a block of zero bytes, success when the stored checksum
// matches the unsigned or the signed sum, failure otherwise.
// Text of a header field that need not end in NUL.
std::string field_text(const char* field, size_t size);
header_status pelk_checksum(union block* header, bool silent);

// Reads the next member header into *info and stores its address in
// *return_block.  In read_header_auto long names and extended headers are
// consumed on the way; read_header_x_raw stops at them with
// HEADER_SUCCESS_EXTENDED; read_header_x_global returns that right after a
// global header.  The header block itself is not consumed.
header_status read_header(union block** return_block, pelk_stat_info* info, read_header_mode mode);

// Fills *info from the header fields and the member's extended header,
// detects the format, and rewrites the names.  With do_user_group the owner
// ids are looked up by the owner names of this system.
void decode_header(union block* header, pelk_stat_info* info, pelk_format* format_pointer,
                   bool do_user_group);

// Skips the current member (header decoded) with its data.
void skip_member();
// Skips size bytes of member data, seeking when the archive allows it.
void skip_file(off_t size);
// The magic of the kuv and oldkuv formats; the star layout (ustar magic,
// with the star time fields where the long prefix would end).
bool kuv_magic_p(const union block* header);
bool star_header_p(const union block* header);

// Fills the base-64 digit table (also done on first use).
void base64_init();

// Reads a numeric field of digs bytes.  type_name null means no messages;
// minval_magnitude is the magnitude of the least value accepted; octal_only
// refuses the other encodings.  Returns the value, or all ones on failure.
uintmax_t from_header(const char* where, size_t digs, const char* type_name,
                      uintmax_t minval_magnitude, uintmax_t maxval, bool octal_only, bool silent);
// The typed readers.  mode_from_header keeps the permission bits and puts
// whether any bits above 07777 were set into *high_bits (when given).
mode_t mode_from_header(const char* field, size_t size, unsigned* high_bits);
uid_t uid_from_header(const char* field, size_t size);
gid_t gid_from_header(const char* field, size_t size);
time_t time_from_header(const char* field, size_t size);
off_t off_from_header(const char* field, size_t size);
size_t size_from_header(const char* field, size_t size);
unsigned major_from_header(const char* field, size_t size);
unsigned minor_from_header(const char* field, size_t size);
uintmax_t uintmax_from_header(const char* field, size_t size);

