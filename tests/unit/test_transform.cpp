/*
 * Feeds sed-like expressions to set_transform_expr and checks what transform_name makes of a name
 * for a given kind of member. Expressions pile up in state that the whole process shares, so the
 * fixture and run_case both clear it before adding their own. Invalid expressions end the process
 * and are therefore run as exit tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kuv/progname.h"
#include "transform.h"

namespace {

struct xform_case {
  std::vector<const char*> exprs;  // one entry per --transform option
  const char* name;
  int kind;
  const char* expected;
};

class TransformTest : public testing::Test {
 protected:
  void SetUp() override {
    // The messages expected from invalid expressions start with "pelk: ", so the name has to be
    // set before any of them is raised.
    set_program_name("pelk");
    clear_transform_expr();
  }
  void TearDown() override { clear_transform_expr(); }
};

std::string run_case(const xform_case& c) {
  clear_transform_expr();
  // The order of the calls matters: each expression works on the result of the one before, so
  // "s/x/y/" and then "s/y/z/" turn x into z. A "flags=" setting also carries over to the calls
  // after it.
  for (const char* e : c.exprs) set_transform_expr(e);
  std::string name = c.name;
  transform_name(name, c.kind);
  return name;
}

TEST_F(TransformTest, ExpressionTable) {
  const int R = XFORM_REGFILE, H = XFORM_LINK, S = XFORM_SYMLINK;
  const xform_case cases[] = {
      // occurrences, global, anchors
      {{"s/a/b/"}, "aaa", R, "baa"},
      {{"s/a/b/2"}, "aaa", R, "aba"},
      {{"s/a/b/2g"}, "aaa", R, "abb"},
      {{"s/a/b/g"}, "aaa", R, "bbb"},
      {{"s/a/b/0x2"}, "aaa", R, "aba"},
      {{"s/a/b/5"}, "aaa", R, "aaa"},
      {{"s,^,prefix/,"}, "d/f", R, "prefix/d/f"},
      {{"s,^,prefix/,g"}, "d/f", R, "prefix/d/f"},
      {{"s/a$/X/g"}, "aaa", R, "aaX"},
      {{"s/^a/X/2"}, "aaa", R, "aaa"},
      {{"s/$/.old/"}, "f", R, "f.old"},
      {{"s/x*/-/g"}, "ab", R, "-a-b"},
      // back references and escapes
      {{"s/\\(a*\\)\\(b*\\)/\\2\\1/"}, "aabbc", R, "bbaac"},
      {{"s/[0-9]\\+/<&>/g"}, "a1b22", R, "a<1>b<22>"},
      {{"s/b/\\&\\\\/"}, "abc", R, "a&\\c"},
      {{"s/b/\\t/"}, "abc", R, "a\tc"},
      {{"s/b/\\q/"}, "abc", R, "a\\qc"},
      {{"s/(a+)|(z)/[\\2]/x"}, "aab", R, "[]b"},
      {{"s/A/z/i"}, "bab", R, "bzb"},
      // a delimiter escaped in both halves
      {{"s/a\\/b/c\\/d/"}, "xa/by", R, "xc\\/dy"},
      {{"s|/|\\||g"}, "a/b/c", R, "a\\|b\\|c"},
      // case conversion
      {{"s/\\(.*\\)/\\U\\1/"}, "dir/file", R, "DIR/FILE"},
      {{"s/.*/\\u&/"}, "dir/file", R, "Dir/file"},
      {{"s/.*/\\L&/"}, "DIR/File", R, "dir/file"},
      {{"s/\\(.*\\)\\/\\(.*\\)/\\U\\1\\E\\/\\2/"}, "dir/file", R, "DIR\\/file"},
      // after a one-character mode the saved mode comes back
      {{"s/\\(.\\)\\(.*\\)/\\L\\u\\1\\2/"}, "HELLO", R, "Hello"},
      {{"s/\\(x*\\)\\(.*\\)/\\u\\1\\2/"}, "abc", R, "abc"},
      {{"s/\\(.*\\)/\\l\\1/"}, "ABC", R, "aBC"},
      {{"s/b/\\Uxy/"}, "abc", R, "aXYc"},
      // several expressions, in one option and in several
      {{"s/x/y/", "s/y/z/"}, "x", R, "z"},
      {{"s/x/y/;s/y/z/"}, "x", R, "z"},
      // scopes
      {{"flags=r;s/a/b/"}, "a", H, "a"},
      {{"flags=r;s/a/b/"}, "a", S, "a"},
      {{"flags=r;s/a/b/"}, "a", R, "b"},
      {{"s/a/b/S"}, "a", S, "a"},
      {{"s/a/b/S"}, "a", H, "b"},
      {{"s/a/b/RH"}, "a", R, "a"},
      {{"s/a/b/RH"}, "a", S, "b"},
      {{"flags=;s/a/b/h"}, "a", H, "b"},
      {{"flags=;s/a/b/h"}, "a", R, "a"},
      {{"flags=h", "s/a/b/", "s/c/d/r"}, "ac", R, "ad"},
  };
  // The failure text shows just the first expression, so a case needs at least one entry in exprs.
  for (const auto& c : cases) EXPECT_EQ(run_case(c), c.expected) << c.exprs[0] << " on " << c.name;
}

TEST_F(TransformTest, ReportsWhetherAnyApplied) {
  // The R flag takes regular files out of scope. The first call must leave the name as "a", or the
  // second would find nothing to replace.
  set_transform_expr("s/a/b/R");
  std::string name = "a";
  EXPECT_FALSE(transform_name(name, XFORM_REGFILE));
  EXPECT_TRUE(transform_name(name, XFORM_LINK));
  EXPECT_EQ(name, "b");
}

// Turns a message into a pattern that matches it literally at the start of the output: "a.b"
// becomes "^a\.b". No end anchor is added, so text may follow, as after the colon in the last
// case.
std::string literal_re(const std::string& text) {
  std::string re = "^";
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c)) re += '\\';
    re += c;
  }
  return re;
}

TEST_F(TransformTest, InvalidExpressionsAreUsageErrors) {
  struct bad {
    const char* text;
    const char* message;
  };
  const bad cases[] = {
      {"s/a/b", "Invalid transform expression"},
      {"s/a", "Invalid transform expression"},
      {"s", "Invalid transform expression"},
      {"y/a/b/", "Invalid transform expression"},
      {"s/a/b/;q", "Invalid transform expression"},
      {"s/a/\\1/", "Invalid transform replacement: back reference out of range"},
      {"s/\\(a\\)/\\2/", "Invalid transform replacement: back reference out of range"},
      {"s/a/b/z", "Unknown flag in transform expression: z"},
      {"flags=rq", "Unknown transform flag: q"},
      {"s/a\\(/b/", "Invalid transform expression: "},
  };
  for (const auto& c : cases) {
    // The statement runs in a child process, so neither its exit nor a half-parsed expression
    // reaches the following cases.
    EXPECT_EXIT(set_transform_expr(c.text), testing::ExitedWithCode(2),
                literal_re(std::string("pelk: ") + c.message))
        << c.text;
  }
}

}  // namespace
