// Numeric header fields, the header checksum and the size texts of the totals.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "buffer.h"
#include "case_name.h"
#include "common.h"
#include "header_fields.h"
#include "paxerror.h"

namespace {

// One call of from_header: the raw field, the limits passed with it, and the value and diagnostics
// that must come back.
struct numeric_case {
  const char* label;
  // A std::string can hold the NULs that many fields contain, which a plain C string would cut
  // short.
  std::string field;  // the raw bytes of the field; its length is the field size
  const char* type;
  // For signed types this is the size of the lowest negative value: 1 << 31 stands for
  // -2147483648, as the range in the expected message shows.
  uintmax_t minval;
  uintmax_t maxval;
  bool octal_only;
  uintmax_t expected;
  const char* message;  // a text the diagnostics must contain, or "" for silence
};

// Both the result of a refused field and, as maxval, a limit that excludes nothing.
const uintmax_t fail = UINTMAX_MAX;
const uintmax_t off_max = static_cast<uintmax_t>(type_maximum<off_t>());
const uintmax_t u32 = 0xffffffffu;

// The explicit length keeps embedded and trailing NULs; building from the pointer alone would stop
// at the first one.
std::string bytes(const char* s, size_t n) { return std::string(s, n); }

// Worked values: octal 10000 is 4096, one past the limit 07777 (4095). In base-256 a first byte of
// 0x80 marks a positive number and the rest is big-endian, so a 1 followed by four zero bytes is 1
// << 32. Octal 37777777777 is 2^32 - 1, too big for a 32-bit time, and is reread as -1. In base-64
// A is 0 and B is 1, so "+AB" is 1.
const numeric_case numeric_cases[] = {
    {"octal with trailing blank", "0000644 ", "mode_t", 0, fail, false, 0644, ""},
    {"octal after blanks", "    644\0", "mode_t", 0, fail, false, 0644, ""},
    {"leading NUL", bytes("\0" "000644", 7) + std::string(1, '\0'), "mode_t", 0, fail, false, 0644, ""},
    {"octal filling the field", "77777777", "mode_t", 0, 077777777, false, 077777777, ""},
    {"octal ended by a tab", "0000644\t", "mode_t", 0, fail, false, 0644, ""},
    {"octal one past the largest", bytes("00010000\0", 9), "mode_t", 0, 07777, false, fail,
     "Archive value 4096 is out of mode_t range 0..4095"},
    {"all NULs read as zero", std::string(12, '\0'), "off_t", 0, off_max, false, 0, ""},
    {"all blanks", std::string(8, ' '), "mode_t", 0, fail, false, fail,
     "Blanks in header where numeric mode_t value expected"},
    {"NUL then blanks", bytes("\0       ", 8), "uid_t", 0, u32, false, fail,
     "Blanks in header where numeric uid_t value expected"},
    {"blanks without a type are silent", std::string(8, ' '), nullptr, 0, INT_MAX, true, fail, ""},
    {"stray letter", bytes("12x4\0\0\0\0\0\0\0\0", 12), "off_t", 0, off_max, false, fail,
     "where numeric off_t value expected"},
    {"stray letter quoted", bytes("12x4\0\0\0\0\0\0\0\0", 12), "off_t", 0, off_max, false, fail, "12x4"},
    {"octal only refuses base-256", bytes("\x80\0\0\0\0\0\0\x01", 8), nullptr, 0, INT_MAX, true, fail, ""},
    {"base-256 one", bytes("\x80\0\0\0\0\0\0\x01", 8), "uid_t", 0, u32, false, 1, ""},
    {"base-256 minus one refused by unsigned uid", std::string(8, '\xff'), "uid_t", 0, u32, false, fail,
     "Archive value -1 is out of uid_t range 0..4294967295"},
    {"base-256 minus one as time", std::string(12, '\xff'), "time_t", uintmax_t(1) << 63, off_max, false,
     static_cast<uintmax_t>(-1), ""},
    {"base-256 large size", bytes("\x80\0\0\0\0\0\0\x01\0\0\0\0", 12), "off_t", 0, off_max, false,
     uintmax_t(1) << 32, ""},
    {"base-256 beyond 64 bits", "\x80" + std::string(11, '\x7f'), "off_t", 0, off_max, false, fail,
     "Archive base-256 value is out of off_t range"},
    {"base-256 beyond the type", bytes("\x80\0\0\0\0\x01\0\0\0\0\0\0", 12), "major_t", 0, u32, false, fail,
     "Archive value 281474976710656 is out of major_t range 0..4294967295"},
    {"two's complement for a 32-bit time", bytes("37777777777\0", 12), "time_t", uintmax_t(1) << 31,
     (uintmax_t(1) << 31) - 1, false, static_cast<uintmax_t>(-1), "assuming two's complement"},
    {"two's complement needs a type", bytes("37777777777\0", 12), nullptr, uintmax_t(1) << 31,
     (uintmax_t(1) << 31) - 1, false, fail, ""},
    {"small first digit is no negative", bytes("100000000000\0", 13), "time_t", uintmax_t(1) << 31,
     (uintmax_t(1) << 31) - 1, false, fail, "Archive value 8589934592 is out of time_t range -2147483648..2147483647"},
    {"octal beyond 64 bits", "1" + std::string(22, '0') + std::string(1, '\0'), "uintmax_t", 0, fail, false, fail,
     "Archive octal value 10000000000000000000000 is out of uintmax_t range"},
    {"base-64 positive", bytes("+AB\0\0\0\0\0\0\0\0\0", 12), "off_t", 0, off_max, false, 1, ""},
    {"base-64 negative refused for sizes", bytes("-B\0\0\0\0\0\0\0\0\0\0", 12), "off_t", 0, off_max, false, fail,
     "Archive value -1 is out of off_t range 0..9223372036854775807"},
    {"base-64 beyond 64 bits", "+" + std::string(11, '/'), "off_t", 0, off_max, false, fail,
     "Archive signed base-64 string"},
};

// Each row of the table runs as a test of its own, so one failing row does not hide the others.
class FromHeader : public ::testing::TestWithParam<numeric_case> {};

TEST_P(FromHeader, ReadsOrRefuses) {
  const numeric_case& c = GetParam();
  // The status is global and errors raise it, so it must start at 0 for the check at the end to
  // concern this row only.
  exit_status = 0;
  testing::internal::CaptureStderr();
  uintmax_t got = from_header(c.field.data(), c.field.size(), c.type, c.minval, c.maxval, c.octal_only, false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, c.expected) << c.label;
  if (*c.message) {
    EXPECT_NE(err.find(c.message), std::string::npos) << c.label << ": " << err;
  } else if (std::string(c.label).rfind("base-64", 0) != 0) {
    // The base-64 warning comes once per process, so those cases may carry it.
    EXPECT_EQ(err, "") << c.label;
  }
  // Errors raise the exit status; warnings and silent reads leave it alone.
  bool is_error = got == fail && c.type && *c.message && !strstr(c.message, "two's complement");
  // The value alone cannot tell an error, because a valid -1 converts to the same bits as fail.
  // Hence the two's complement row is excluded by its message, and the base-256 time of -1 by its
  // empty one. Reads without a type return fail but leave the status at 0.
  EXPECT_EQ(exit_status, is_error ? 2 : 0) << c.label;
  exit_status = 0;
}

// GoogleTest needs a different name for each row, so labels must stay distinct once they are
// turned into test names.
INSTANTIATE_TEST_SUITE_P(Fields, FromHeader, ::testing::ValuesIn(numeric_cases), case_label_name());

// The same kinds of field are reported as errors in the table above; here only the last argument
// differs. The status is checked without being reset first, which is why tests that raise it put
// it back to 0.
TEST(FromHeaderSilent, SilentReadsSayNothing) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(from_header("        ", 8, "mode_t", 0, fail, false, true), fail);
  // Seven bytes are written out and the literal's own NUL is the eighth.
  EXPECT_EQ(from_header("12x4\0\0\0", 8, "off_t", 0, off_max, false, true), fail);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(exit_status, 0);
}

TEST(FromHeaderBase64, WarnsOncePerProcess) {
  testing::internal::CaptureStderr();
  from_header("+AB\0\0\0\0\0", 8, "off_t", 0, off_max, false, false);
  from_header("+AC\0\0\0\0\0", 8, "off_t", 0, off_max, false, false);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string warning = "Archive contains obsolescent base-64 headers";
  // An earlier test in the same process may already have used up the warning, so finding none is
  // accepted; finding two is not.
  size_t first = err.find(warning);
  if (first != std::string::npos) {
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos);
  }
  // By now the warning has been given, whichever test ran first, so a further base-64 field must
  // be read in silence. D is 3.
  testing::internal::CaptureStderr();
  EXPECT_EQ(from_header("+AD\0\0\0\0\0", 8, "off_t", 0, off_max, false, false), 3u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ModeFromHeader, KeepsPermissionsAndReportsHighBits) {
  // Starts at a value that is never expected, so a call that leaves it unwritten is noticed.
  unsigned high = 7;
  EXPECT_EQ(mode_from_header("0004755", 8, &high), static_cast<mode_t>(04755));
  EXPECT_EQ(high, 0u);
  // Octal 0100000 lies above the twelve permission bits. It is dropped from the mode and reported
  // as 1, a flag and not the shifted value, which would be 8.
  EXPECT_EQ(mode_from_header("0100644", 8, &high), static_cast<mode_t>(0644));
  EXPECT_EQ(high, 1u);
}

// A mode the archive does not validly give grants no bits at all.
TEST(ModeFromHeader, UnreadableModeGrantsNothing) {
  // The limit 16777215 is octal 77777777, the most that eight digits can hold. The value 16781311
  // is 0x1000fff: its low twelve bits are all set, so masking it instead of refusing it would
  // grant every permission.
  struct {
    const char* label;
    std::string field;
    mode_t expected;
    const char* message;
  } cases[] = {
      {"stray letter", bytes("0x04755\0", 8), 0, "where numeric mode_t value expected"},
      {"blanks", std::string(8, ' '), 0, "Blanks in header where numeric mode_t value expected"},
      {"negative base-256", std::string(8, '\xff'), 0, "Archive value -1 is out of mode_t range 0..16777215"},
      {"base-256 beyond an octal field", bytes("\x80\0\0\0\x01\0\x0f\xff", 8), 0,
       "Archive value 16781311 is out of mode_t range 0..16777215"},
      {"base-256 within range", bytes("\x80\0\0\0\0\0\x01\xa4", 8), 0644, ""},
      {"eight octal digits", "00004755", 04755, ""},
  };
  for (const auto& c : cases) {
    exit_status = 0;
    unsigned high = 7;
    testing::internal::CaptureStderr();
    mode_t got = mode_from_header(c.field.data(), c.field.size(), &high);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.expected) << c.label;
    // High bits are reported as 0 for refused fields too, not left at the 7 set above.
    EXPECT_EQ(high, 0u) << c.label;
    if (*c.message)
      EXPECT_NE(err.find(c.message), std::string::npos) << c.label << ": " << err;
    else
      EXPECT_EQ(err, "") << c.label;
    EXPECT_EQ(exit_status, *c.message ? 2 : 0) << c.label;
  }
  exit_status = 0;
}

// ---------------------------------------------------------------------------

union block make_header(const char* name, bool signed_sum) {
  // Builds a block whose checksum matches its contents, summing the bytes as signed or unsigned.
  // All other fields must be filled in before the sum is taken.
  union block b;
  memset(&b, 0, sizeof b);
  strcpy(b.header.name, name);
  memcpy(b.header.mode, "0000644", 8);
  memcpy(b.header.size, "00000000000", 12);
  memcpy(b.header.magic, "ustar", 6);
  memcpy(b.header.version, "00", 2);
  b.header.typeflag = '0';
  // The checksum field counts as eight blanks in its own sum, so these must be in place before the
  // loop.
  memset(b.header.chksum, ' ', 8);
  long sum = 0;
  for (char c : b.buffer) sum += signed_sum ? static_cast<long>(static_cast<signed char>(c)) : static_cast<unsigned char>(c);
  // A header's sum fits six octal digits; the mask tells the compiler so.
  snprintf(b.header.chksum, 8, "%06lo", static_cast<unsigned long>(sum) & 0777777);
  // snprintf wrote six digits and a NUL at index 6; this blank completes the usual ending of the
  // field.
  b.header.chksum[7] = ' ';
  return b;
}

// Sizes read from an archive as blocks: exact up to the largest offset,
// and no bytes where rounding up would pass it.
TEST(SizeBlocks, RoundsWithoutPassingTheLargestOffset) {
  // With a 64-bit offset, max - 511 is 2^63 - 512, the last multiple of 512 that fits. One byte
  // more needs 2^54 blocks: the count still fits, but the 2^63 bytes do not. Negative sizes count
  // as empty.
  const off_t max = type_maximum<off_t>();
  struct {
    off_t size, blocks, bytes;  // bytes -1: none
  } cases[] = {
      {-1, 0, 0},
      {0, 0, 0},
      {1, 1, 512},
      {512, 1, 512},
      {513, 2, 1024},
      {max - 511, max / 512, max - 511},
      {max - 510, max / 512 + 1, -1},
      {max, max / 512 + 1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(size_blocks(c.size), c.blocks) << c.size;
    std::optional<off_t> bytes = size_block_bytes(c.size);
    EXPECT_EQ(bytes.value_or(-1), c.bytes) << c.size;
  }
}

// With its checksum field taken as blanks, a zero block would sum to 8 * 32 = 256 and not match
// the stored zero, so it has a status of its own.
TEST(Checksum, ZeroBlock) {
  union block b;
  memset(&b, 0, sizeof b);
  EXPECT_EQ(pelk_checksum(&b, false), HEADER_ZERO_BLOCK);
}

// The name holds three bytes above 0x7f, each counting 256 less when signed, so the two sums
// differ by 768.
TEST(Checksum, UnsignedAndSignedSumsAreAccepted) {
  union block plain = make_header("file", false);
  EXPECT_EQ(pelk_checksum(&plain, false), HEADER_SUCCESS);
  // Bytes above 0x7f make the two sums differ; both must pass.
  union block high = make_header("caf\xc3\xa9-\xff", false);
  EXPECT_EQ(pelk_checksum(&high, false), HEADER_SUCCESS);
  union block high_signed = make_header("caf\xc3\xa9-\xff", true);
  EXPECT_EQ(pelk_checksum(&high_signed, false), HEADER_SUCCESS);
}

TEST(Checksum, BadFieldsFail) {
  struct {
    const char* label;
    const char* chksum;  // 8 bytes
  } cases[] = {
      {"eight blanks", "        "},
      {"non-octal digit", "01234 9\0"},
      {"wrong sum", "000001\0 "},
      {"base-256 is not accepted", "\x80\0\0\0\0\0\0\x01"},
  };
  for (auto& c : cases) {
    union block b = make_header("file", false);
    // Replacing the field leaves the true sum unchanged, since its bytes are counted as blanks
    // whatever they hold.
    memcpy(b.header.chksum, c.chksum, 8);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pelk_checksum(&b, false), HEADER_FAILURE) << c.label;
    // A bad checksum is told by the return value alone, even when the field is not a number.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.label;
  }
  // The right sum with a stray character behind its digits is no checksum.
  union block b = make_header("file", false);
  // Index 6 is the byte right after the six digits. Putting a blank there makes the block pass
  // again, so the stray character alone caused the failure.
  b.header.chksum[6] = 'x';
  EXPECT_EQ(pelk_checksum(&b, false), HEADER_FAILURE);
  b.header.chksum[6] = ' ';
  EXPECT_EQ(pelk_checksum(&b, false), HEADER_SUCCESS);
}

// Sizes are rounded up, with one decimal below ten units and none from ten on: 1537 / 1024 is just
// over 1.5 and gives 1.6, and 10241 bytes give 11KiB. Plain bytes have no decimal.
TEST(HumanReadable, SizesOfTheTotals) {
  struct {
    uintmax_t value;
    const char* text;
  } cases[] = {
      {0, "0B"},          {500, "500B"},       {1023, "1023B"},    {1024, "1.0KiB"},
      {1536, "1.5KiB"},   {1537, "1.6KiB"},    {10240, "10KiB"},   {10241, "11KiB"},
      {10 << 20, "10MiB"}, {UINTMAX_MAX, "16EiB"},
  };
  for (auto& c : cases) EXPECT_EQ(human_readable_size(c.value), c.text) << c.value;
}

}  // namespace
