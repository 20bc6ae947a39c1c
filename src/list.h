// Header reading and member listing.
#pragma once

#include <cstdint>
#include <string>

#include "common.h"

// Reader state.
inline union block* current_header = nullptr;
inline pelk_stat_info current_stat_info;
inline pelk_format current_format = DEFAULT_FORMAT;
inline std::string recent_long_name;   // buffer of the long-name record (header block included)
inline size_t recent_long_name_blocks = 0;
inline std::string recent_long_link;
inline size_t recent_long_link_blocks = 0;

header_status pelk_checksum(union block* header, bool silent);
header_status read_header(union block** return_block, pelk_stat_info* info, read_header_mode mode);
void decode_header(union block* header, pelk_stat_info* info, pelk_format* format_pointer,
                   bool do_user_group);
void skip_member();
void skip_file(off_t size);
void base64_init();

// Reads a numeric field.  type_name null means no messages; minval_magnitude
// is the magnitude of the least value; returns the value or all ones.
uintmax_t from_header(const char* where, size_t digs, const char* type_name,
                      uintmax_t minval_magnitude, uintmax_t maxval, bool octal_only, bool silent);
mode_t mode_from_header(const char* field, size_t size, unsigned* high_bits);
uid_t uid_from_header(const char* field, size_t size);
gid_t gid_from_header(const char* field, size_t size);
time_t time_from_header(const char* field, size_t size);
off_t off_from_header(const char* field, size_t size);
size_t size_from_header(const char* field, size_t size);
unsigned major_from_header(const char* field, size_t size);
unsigned minor_from_header(const char* field, size_t size);
uintmax_t uintmax_from_header(const char* field, size_t size);


