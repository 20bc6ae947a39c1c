// The format table: which row a header block is recognised as, and the
// names -H takes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common.h"
#include "format.h"

namespace {

// One header block to build and the row it must be recognised as; fields left out of the block
// stay zero.
struct detect_case {
  const char* what;
  const char* magic;  // 8 bytes over magic and version; null leaves them zero
  bool star_times;    // star access and change times in place
  unsigned high_bits;
  bool extended;
  pelk_format expected;
};

// The literal "ustar\0" "00" is split because "\000" would be read as one octal escape. Both kuv
// spellings are also 8 bytes: five letters, two blanks and a last byte that decides between kuv
// and v7.
const detect_case detect_cases[] = {
    {"no magic", nullptr, false, 0, false, V7_FORMAT},
    {"no magic, extended header", nullptr, false, 0, true, V7_FORMAT},
    {"ustar", "ustar\0" "00", false, 0, false, USTAR_FORMAT},
    {"ustar with an extended header", "ustar\0" "00", false, 0, true, POSIX_FORMAT},
    {"star times", "ustar\0" "00", true, 0, false, STAR_FORMAT},
    {"star times win over an extended header", "ustar\0" "00", true, 0, true, STAR_FORMAT},
    {"kuv", "ustar  \0", false, 0, false, KUV_FORMAT},
    {"kuv with mode bits above the type", "ustar  \0", false, 1, false, OLDKUV_FORMAT},
    {"kuv magic with a bad version", "ustar  x", false, 0, false, V7_FORMAT},
};

TEST(FormatTable, DetectsEachFormat) {
  for (const auto& c : detect_cases) {
    SCOPED_TRACE(c.what);
    union block b;
    memset(&b, 0, sizeof b);
    if (c.magic) memcpy(b.header.magic, c.magic, 8);
    if (c.star_times) {
      // Eleven digits and a blank fill the 12-byte field exactly; the literal's own NUL is not
      // copied.
      memcpy(b.star.atime, "00000000000 ", 12);
      memcpy(b.star.ctime, "00000000000 ", 12);
    }
    const format_row& row = detect_format(&b, c.high_bits, c.extended);
    EXPECT_EQ(row.format, c.expected);
    // Comparing addresses shows that the result is the table's own row and not a copy.
    EXPECT_EQ(&row, &format_row_of(c.expected));
  }
}

TEST(FormatTable, NamesSelectWritableFormats) {
  const struct {
    const char* name;
    pelk_format format;
  } names[] = {{"v7", V7_FORMAT}, {"oldkuv", OLDKUV_FORMAT}, {"ustar", USTAR_FORMAT},
               {"posix", POSIX_FORMAT}, {"pax", POSIX_FORMAT}, {"kuv", KUV_FORMAT}};
  for (const auto& n : names) {
    // No row expects DEFAULT_FORMAT, so a call that returns true without storing a format is
    // caught below.
    pelk_format f = DEFAULT_FORMAT;
    EXPECT_TRUE(archive_format_from_name(n.name, &f)) << n.name;
    EXPECT_EQ(f, n.format) << n.name;
    EXPECT_TRUE(format_row_of(f).writable) << n.name;
  }
  pelk_format f = DEFAULT_FORMAT;
  // Star archives are recognised when read, but the name cannot be chosen for writing.
  EXPECT_FALSE(archive_format_from_name("star", &f));
  EXPECT_FALSE(archive_format_from_name("nosuch", &f));
  // "pax" and "posix" select the same format, and the way back gives "posix".
  EXPECT_STREQ(archive_format_string(POSIX_FORMAT), "posix");
  EXPECT_STREQ(archive_format_string(STAR_FORMAT), "unknown?");
  EXPECT_STREQ(archive_format_string(DEFAULT_FORMAT), "unknown?");
}

}  // namespace
