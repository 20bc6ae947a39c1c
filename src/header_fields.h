// Numeric fields of a header block and the header checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common.h"

// Text of a header field that need not end in NUL.
std::string field_text(const char* field, size_t size);
// The same, as a view of the field.
std::string_view field_view(const char* field, size_t size);
// zero_block for a block of zero bytes, success when the stored checksum
// matches the unsigned or the signed sum, failure otherwise.
header_status pelk_checksum(union block* header, bool silent);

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

// The magnitude of the least value of T, as from_header takes it.
template <typename T> uintmax_t minimum_magnitude() {
  if constexpr (std::numeric_limits<T>::is_signed)
    return -static_cast<uintmax_t>(std::numeric_limits<T>::min());
  else
    return 0;
}
