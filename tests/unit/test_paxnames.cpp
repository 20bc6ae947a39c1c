/*
 * Checks how member names are made relative, stripped of leading components and reported on. The
 * first tests take the helpers one at a time, and the last one runs transform_member_name, where
 * safe names and stripping act together. Removed prefixes are remembered for the whole process, so
 * which notices appear depends on what ran earlier. The stripping count and the absolute-names
 * switch are globals too, and the test that changes them sets them back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common.h"
#include "kuv/progname.h"
#include "paxerror.h"
#include "paxnames.h"
#include "transform.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The cut falls after the last ".." component and the slashes behind it, so a/b/../../c gives c
// and a/..//b gives b. Dots that are only part of a component, as in a/..b, do not count. When
// nothing remains the result is ".".
TEST(SaferNameSuffix, LeadingSlashesAndDotDotPrefixesGo) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/etc/passwd", "etc/passwd"}, {"//x", "x"}, {"../../x", "x"}, {"a/..b", "a/..b"},
      {"..a/b", "..a/b"}, {"a/.../b", "a/.../b"}, {"a/../b", "b"}, {"./../x", "x"},
      {"a/b/../../c", "c"}, {"/a/../../b", "b"}, {"a/..//b", "b"}, {"./x", "./x"},
      {"x/..", "."}, {"..", "."}, {"/", "."}, {"/..", "."}, {"", "."},
  };
  CaptureStderr();
  for (const auto& c : cases) {
    EXPECT_STREQ(safer_name_suffix(c.in, false, false), c.out) << c.in;
    EXPECT_STREQ(safer_name_suffix(c.in, true, false), c.out) << c.in;
  }
  // Only ends the capture; which notices appear here depends on the prefixes removed before.
  GetCapturedStderr();
  EXPECT_TRUE(removed_prefixes_p());
}

TEST(SaferNameSuffix, AbsoluteNamesAreLeftAlone) {
  set_program_name("pelk");
  CaptureStderr();
  for (const char* name : {"/etc/x", "../x", "a/../b", "//"})
    EXPECT_STREQ(safer_name_suffix(name, false, true), name);
  // An empty name becomes "." even when absolute names are kept. The single line expected below
  // also shows that the four names above were passed without a notice.
  EXPECT_STREQ(safer_name_suffix("", false, true), ".");
  EXPECT_EQ(GetCapturedStderr(), "pelk: Substituting `.' for empty member name\n");
}

// The sets of removed prefixes live for the whole process, so this test
// uses prefixes no other test removes.
TEST(SaferNameSuffix, EachPrefixIsReportedOncePerKind) {
  set_program_name("pelk");
  CaptureStderr();
  safer_name_suffix("w1/../a", false, false);
  safer_name_suffix("w1/../b", false, false);  // same prefix: silent
  safer_name_suffix("w1/..//c", false, false); // another prefix
  safer_name_suffix("w1/../d", true, false);   // same prefix, other kind
  safer_name_suffix("w\n2/../e", false, false);
  safer_name_suffix("w3/..", false, false);    // nothing left: "." without the empty-name warning
  safer_name_suffix("", false, false);
  safer_name_suffix("", true, false);
  EXPECT_EQ(GetCapturedStderr(),
            "pelk: Removing leading `w1/../' from member names\n"
            "pelk: Removing leading `w1/..//' from member names\n"
            "pelk: Removing leading `w1/../' from hard link targets\n"
            "pelk: Removing leading `w\\n2/../' from member names\n"
            "pelk: Removing leading `w3/..' from member names\n"
            "pelk: Substituting `.' for empty member name\n"
            "pelk: Substituting `.' for empty hard link target\n");
  // The notices are informational and must not raise the exit status.
  EXPECT_EQ(exit_status, 0);
}

// The two dots must be bounded on both sides by a slash or an end of the string.
TEST(ContainsDotDot, WholeComponentsOnly) {
  const struct {
    const char* in;
    bool out;
  } cases[] = {
      {"..", true}, {"../a", true}, {"a/..", true}, {"a/../b", true}, {"/..", true},
      {"a//..", true}, {"a/..b", false}, {"..a", false}, {"...", false}, {"a/b", false},
      {"", false}, {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_dot_dot(c.in), c.out) << c.in;
}

// For a//b//c and a count of 2, a// takes 3 bytes and b// another 3, which gives 6. Leading
// slashes add to the length but not to the count, so //a//b with 1 gives 5. A last component
// without a slash is not counted, so a/b with 2 gives SIZE_MAX.
TEST(StrippedPrefixLen, CountsComponentsEndedBySlashRuns) {
  const struct {
    const char* in;
    size_t count;
    size_t out;
  } cases[] = {
      {"a/b/c", 1, 2}, {"a/b/c", 2, 4}, {"a//b//c", 2, 6}, {"/a/b", 1, 3}, {"//a//b", 1, 5},
      {"a/b/", 2, 4}, {"a/b", 2, SIZE_MAX}, {"a", 1, SIZE_MAX}, {"", 1, SIZE_MAX},
      {"///", 1, SIZE_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(stripped_prefix_len(c.in, c.count), c.out) << c.in << " " << c.count;
}

TEST(HashStrings, PrefixInsertAndLookup) {
  string_set set;
  const std::string* stored = nullptr;
  EXPECT_TRUE(hash_string_insert_prefix(set, "abcdef", 3, &stored));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, "abc");
  // The first three bytes are abc again, so nothing is inserted. The pointer to the stored string
  // is optional.
  EXPECT_FALSE(hash_string_insert_prefix(set, "abcxyz", 3, nullptr));
  // A length of 0 takes the whole string, as the lookup of abcdef then confirms.
  EXPECT_TRUE(hash_string_insert_prefix(set, "abcdef", 0, nullptr));
  EXPECT_TRUE(hash_string_lookup(&set, "abcdef"));
  EXPECT_FALSE(hash_string_lookup(&set, "ab"));
  // A null set is allowed and holds nothing.
  EXPECT_FALSE(hash_string_lookup(nullptr, "abc"));
}

// The decoder's rewriting of names: safe names, then --strip-components;
// symbolic-link targets get neither.
TEST(TransformMemberName, SafeNamesThenStripping) {
  // For example, ../a/b/c first becomes a/b/c and then loses two components, leaving c. With
  // absolute names on, /a/b/c stripped by one loses the leading slash together with a/.
  const struct {
    const char* in;
    int kind;
    size_t strip;
    bool absolute;
    const char* out;
  } cases[] = {
      {"/x/y", XFORM_REGFILE, 0, false, "x/y"},
      {"a/b/c", XFORM_REGFILE, 2, false, "c"},
      {"a//b//c", XFORM_REGFILE, 2, false, "c"},
      {"a/b", XFORM_REGFILE, 2, false, ""},
      {"/x/y/z", XFORM_REGFILE, 2, false, "z"},
      {"../a/b/c", XFORM_LINK, 2, false, "c"},
      {"/a/../b", XFORM_SYMLINK, 2, false, "/a/../b"},
      {"/a/b/c", XFORM_REGFILE, 1, true, "b/c"},
      {"/a/b", XFORM_REGFILE, 0, true, "/a/b"},
  };
  CaptureStderr();
  for (const auto& c : cases) {
    strip_name_components = c.strip;
    absolute_names_option = c.absolute;
    std::string name = c.in;
    // The name is rewritten in place, and false means that stripping left nothing of it, as for
    // a/b with a count of 2.
    EXPECT_EQ(transform_member_name(name, c.kind), *c.out != '\0') << c.in;
    EXPECT_EQ(name, c.out) << c.in;
  }
  GetCapturedStderr();
  // Later tests in the same process would otherwise inherit the values of the last row.
  strip_name_components = 0;
  absolute_names_option = false;
}

} // namespace
