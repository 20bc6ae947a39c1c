/*
 * Checks how a compression program is picked: from a file name's suffix, from the first bytes of
 * an archive block, and from a compression type. The tests run tables or a short series of calls
 * against expected names, and a null program in the suffix table means that the caller's default
 * must come back. The compression option is a global, so the test that changes it saves the
 * pointer first and restores it at its end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common.h"
#include "system.h"

namespace {

TEST(CompressionSuffix, LooksAtTheTextAfterTheLastDot) {
  struct {
    const char* name;
    const char* program;  // null: the default comes back
  } cases[] = {
      {"a.gz", "gzip"},       {"a.tgz", "gzip"},        {"a.taz", "gzip"},     {"a.Z", "compress"},
      {"a.taZ", "compress"},  {"a.bz2", "bzip2"},       {"a.tbz", "bzip2"},    {"a.tbz2", "bzip2"},
      {"a.tz2", "bzip2"},     {"a.lz", "lzip"},         {"a.lzma", "lzma"},    {"a.tlz", "lzma"},
      {"a.lzo", "lzop"},      {"a.xz", "xz"},           {"a.txz", "xz"},       {"dir.gz/a", nullptr},
      {"a.GZ", nullptr},
      {"a.z", nullptr},       {"a.gz.bak", nullptr},    {"gz", nullptr},       {"a.", nullptr},
      {"x.bz2.xz", "xz"},
  };
  // In "dir.gz/a" the last dot belongs to the directory, so the text after it is "gz/a", which is
  // no suffix. Case counts too: "a.Z" gives compress, "a.z" nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* got = find_compression_program(c.name, nullptr);
    if (c.program) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.program);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    EXPECT_STREQ(find_compression_program(c.name, "dflt"), c.program ? c.program : "dflt");
  }
}

TEST(CompressionSuffix, SettingKeepsTheProgramWhenNothingMatches) {
  const char* saved = use_compress_program_option;
  use_compress_program_option = "gzip";
  set_compression_program_by_suffix("a.bz2", use_compress_program_option);
  EXPECT_STREQ(use_compress_program_option, "bzip2");
  // Without a match the default decides: null leaves the earlier "bzip2" standing, while the "xz"
  // passed next replaces it.
  set_compression_program_by_suffix("a.none", nullptr);
  EXPECT_STREQ(use_compress_program_option, "bzip2");
  set_compression_program_by_suffix("a.none", "xz");
  EXPECT_STREQ(use_compress_program_option, "xz");
  use_compress_program_option = saved;
}

// The headers of the lzma program's own format, which has no magic, and
// near misses that are not.
TEST(CompressionMagic, EveryLzmaHeader) {
  const std::string unknown(8, '\xff');
  // Lays out 14 bytes: the properties, the dictionary size with its low byte first, eight size
  // bytes and the first data byte. A dictionary of 1 << 23 becomes 00 00 80 00.
  auto head = [](unsigned props, uint32_t dict, const std::string& size, char first = 0) {
    std::string h(1, static_cast<char>(props));
    for (int i = 0; i < 4; i++) h += static_cast<char>(dict >> (8 * i) & 0xff);
    return h + size + first;
  };
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  std::string small("\x00\x10\0\0\0\0\0\0", 8);  // 4096 bytes
  struct {
    std::string bytes;
    bool lzma;
  } cases[] = {
      {head(0x5d, 1 << 23, unknown), true},          {head(0x5d, 1 << 18, unknown), true},
      {head(0x5d, 1 << 26, small), true},            {head(0, 4096, unknown), true},
      {head(4 + 9 * 0 + 45 * 4, 3 << 11, unknown), true},  // lc 4, pb 4
      {head(0 + 9 * 4 + 45 * 2, 3u << 29, unknown), true},  // lp 4, dict 1.5 GiB
      {std::string("\xffLZMA\0", 6), true},
      {head(225, 1 << 23, unknown), false},           {head(1 + 9 * 4, 1 << 23, unknown), false},  // lc+lp 5
      {head(0x5d, 100000, unknown), false},           {head(0x5d, 2048, unknown), false},
      {head(0x5d, 1 << 23, std::string("\0\0\0\0\x40\0\0\0", 8)), false},  // 256 GiB
      {head(0x5d, 1 << 23, unknown, 1), false},
  };
  for (const auto& c : cases) {
    union block b;
    // Cases are 6 or 14 bytes long, so the rest of the block is zeroed to keep the result
    // independent of stale memory.
    memset(b.buffer, 0, sizeof b.buffer);
    memcpy(b.buffer, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(archive_block_type(&b), c.lzma ? ct_lzma : ct_unknown) << testing::PrintToString(c.bytes);
  }
}

TEST(CompressionTable, ProgramAndOptionOfEachType) {
  struct {
    compress_type type;
    const char* program;
    const char* option;
  } cases[] = {{ct_compress, "compress", "-Z"}, {ct_gzip, "gzip", "-z"},     {ct_bzip2, "bzip2", "-j"},
               {ct_lzip, "lzip", "--lzip"},     {ct_lzma, "lzma", "--lzma"}, {ct_lzop, "lzop", "--lzop"},
               {ct_xz, "xz", "-J"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(compress_program_name(c.type), c.program);
    EXPECT_STREQ(compress_option_name(c.type), c.option);
  }
}

}  // namespace
