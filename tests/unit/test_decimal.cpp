/*
 * Checks that scan_decimal reads the digits at the start of a text and reports their count, their
 * value and whether that value is above a given maximum.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kuv/decimal.h"

namespace {

// Digits are counted to the end of the run even after an overflow, so 23 nines give 23. A text
// that starts with no digit gives a count of 0 and is no overflow.
TEST(ScanDecimal, DigitsValueAndOverflow) {
  struct {
    const char* text;
    uintmax_t max;
    size_t digits;
    uintmax_t value;
    bool overflow;
  } cases[] = {
      {"", UINTMAX_MAX, 0, 0, false},
      {"x1", UINTMAX_MAX, 0, 0, false},
      {"0", UINTMAX_MAX, 1, 0, false},
      {"120 rest", UINTMAX_MAX, 3, 120, false},
      {"18446744073709551615", UINTMAX_MAX, 20, UINTMAX_MAX, false},
      {"18446744073709551616", UINTMAX_MAX, 20, 0, true},
      {"99999999999999999999999", UINTMAX_MAX, 23, 0, true},
      {"999999999", 999999999, 9, 999999999, false},
      {"1000000000", 999999999, 10, 0, true},
      {"9", 5, 1, 0, true},  // a single digit above a small maximum
      {"5", 5, 1, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    decimal_scan r = scan_decimal(c.text, c.max);
    EXPECT_EQ(r.digits, c.digits);
    EXPECT_EQ(r.overflow, c.overflow);
    // The value is not compared after an overflow; the 0 in those rows is only a filler.
    if (!c.overflow) {
      EXPECT_EQ(r.value, c.value);
    }
  }
  // A sized text stops at its end, whatever follows.
  EXPECT_EQ(scan_decimal(std::string_view("12345", 3)).value, 123u);
}

}  // namespace
