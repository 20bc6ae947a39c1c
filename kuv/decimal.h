// Decimal numerals read with an overflow check, the one loop behind every
// parser of decimal text (option values, extended-header values, snapshot
// files, protocol lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct decimal_scan {
  size_t digits = 0;      // digits read from the start of the text; 0 when it starts with none
  uintmax_t value = 0;    // their value, when not overflow
  bool overflow = false;  // the value exceeds the maximum (every digit is still read)
};

// Reads the run of ASCII digits at the start of text (of at most size
// bytes) as a decimal number of at most max.
inline decimal_scan scan_decimal(const char* text, size_t size, uintmax_t max) {
  decimal_scan r;
  for (; r.digits < size && text[r.digits] >= '0' && text[r.digits] <= '9'; r.digits++) {
    unsigned d = static_cast<unsigned>(text[r.digits] - '0');
    if (r.overflow || d > max || r.value > (max - d) / 10)
      r.overflow = true;
    else
      r.value = r.value * 10 + d;
  }
  return r;
}

inline decimal_scan scan_decimal(std::string_view text, uintmax_t max = UINTMAX_MAX) {
  return scan_decimal(text.data(), text.size(), max);
}

// The same for text that ends in a NUL (the NUL ends the digits).
inline decimal_scan scan_decimal(const char* text, uintmax_t max = UINTMAX_MAX) {
  return scan_decimal(text, SIZE_MAX, max);
}
