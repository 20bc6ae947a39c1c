/*
 * Runs tables of file names and compression types through the lookup functions and compares the
 * strings they return. The suffix lookups take their default from the caller. One test works on
 * the global use_compress_program_option, which it saves first and puts back last so that later
 * tests find the old value.
 */
#include <gtest/gtest.h>

#include <cstring>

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
      {"a.lzo", "lzop"},      {"a.xz", "xz"},           {"dir.gz/a", nullptr}, {"a.GZ", nullptr},
      {"a.z", nullptr},       {"a.gz.bak", nullptr},    {"gz", nullptr},       {"a.", nullptr},
      {"x.bz2.xz", "xz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a null default, a null result can only mean that no suffix matched. The call with
    // "dflt" then shows that the same miss hands back the caller's own default.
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
  // On a miss a null default leaves the setting alone, so the "bzip2" of the step before survives,
  // while a default such as "xz" replaces it.
  set_compression_program_by_suffix("a.none", nullptr);
  EXPECT_STREQ(use_compress_program_option, "bzip2");
  set_compression_program_by_suffix("a.none", "xz");
  EXPECT_STREQ(use_compress_program_option, "xz");
  use_compress_program_option = saved;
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
