/*
 * Compiles textual file modes with mode_compile, applies them with mode_adjust, and compares the
 * results with octal values listed in tables. One test checks the resulting mode and another the
 * mask of bits that the text governs. The last feeds in malformed texts, which have to give an
 * empty optional. The tests share no state, so a row can be added without regard to the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "kuv/modechange.h"

namespace {

struct adjust_case {
  const char* text;
  mode_t old_mode;
  bool dir;
  mode_t umask_value;
  mode_t expected;
};

TEST(ModeChange, AdjustTable) {
  // Clauses apply from left to right. For "ug+rw-x" on 0111, adding 0660 gives 0771, then removing
  // 0110 gives 0661. Without who letters the umask filters the operand: "+w" on 0444 with umask
  // 022 adds only 0200, giving 0644.
  const adjust_case cases[] = {
      // octal: every permission bit is set; set-id bits only when named
      {"644", 0777, false, 022, 0644},
      {"644", 04777, false, 022, 0644},
      {"4755", 0, false, 022, 04755},
      {"0", 07777, false, 0, 0},
      {"7777", 0, false, 0777, 07777},
      {"755", 02700, true, 022, 02755},
      {"755", 06700, true, 022, 06755},
      {"2755", 0, true, 022, 02755},
      {"755", 06755, false, 022, 0755},
      // who letters
      {"u+x,go-w", 0666, false, 022, 0744},
      {"a=r", 0777, false, 022, 0444},
      {"a=r", 02777, true, 022, 02444},
      {"u=rwx,g=rx,o=", 0, false, 022, 0750},
      {"ug+rw-x", 0111, false, 022, 0661},
      {"uuo+x", 0, false, 022, 0101},
      {"u=", 04755, false, 022, 0055},
      {"u=", 04755, true, 022, 04055},
      {"u=s", 04755, true, 022, 04055},
      {"u-s", 04755, true, 022, 0755},
      {"u+s", 0755, false, 022, 04755},
      {"g+s", 0755, true, 022, 02755},
      {"o+t", 0755, true, 022, 01755},
      {"+", 0644, false, 022, 0644},
      // no who letters: the umask limits what is added or removed
      {"+x", 0644, false, 022, 0755},
      {"+w", 0444, false, 022, 0644},
      {"-w", 0666, false, 022, 0466},
      {"=r", 0777, false, 022, 0444},
      {"=", 0777, false, 022, 0},
      {"+rwx", 0, false, 077, 0700},
      // X: execute for directories and already executable files
      {"a+X", 0644, true, 022, 0755},
      {"a+X", 0644, false, 022, 0644},
      {"a+X", 0744, false, 022, 0755},
      {"a-x,a+X", 0755, false, 022, 0644},
      // copying one class's bits
      {"g=u", 0740, false, 022, 0770},
      {"o=g", 0750, false, 022, 0755},
      {"u=o", 0705, false, 022, 0505},
      {"go+u", 0600, false, 022, 0666},
      {"g-u", 0770, false, 022, 0700},
      {"o=u+x", 0600, false, 022, 0607},
      // the old mode's type bits are not part of the result
      {"u+x", 0100644, false, 022, 0744},
  };
  for (const adjust_case& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.text + "\" on " + std::to_string(c.old_mode) +
                 (c.dir ? " (directory)" : ""));
    auto changes = mode_compile(c.text);
    // This has to be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(changes.has_value());
    EXPECT_EQ(mode_adjust(c.old_mode, c.dir, c.umask_value, *changes, nullptr), c.expected);
  }
}

TEST(ModeChange, ReportsChangedBits) {
  struct {
    const char* text;
    bool dir;
    // A mask of the bits the text governs, not a before-and-after difference: "644" applied to
    // 0644 alters nothing, yet reports 07777.
    mode_t changed;
  } cases[] = {
      {"u+x", false, 0100},
      {"u+x,o-r", false, 0104},
      {"644", false, 07777},
      {"755", true, 01777},   // a directory's set-id bits stay
      {"g=", false, 02070},
      {"+w", false, 0200},    // only what the umask lets through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto changes = mode_compile(c.text);
    ASSERT_TRUE(changes.has_value());
    // Starts with bits beyond any expected mask, so the comparison fails unless mode_adjust
    // overwrites the variable instead of merely adding bits to it.
    mode_t changed = 0777777;
    mode_adjust(0644, c.dir, 022, *changes, &changed);
    EXPECT_EQ(changed, c.changed);
  }
}

TEST(ModeChange, InvalidTexts) {
  // "10000" is one above the largest accepted value, 07777, and the long run of sevens would
  // overflow an integer if digits were accumulated unchecked.
  const char* const bad[] = {
      "8", "07777x", "10000", "77777777777777777777777", "u+q", "u", "", "x",
      "u+r,", ",u+r", "u+rg", "u=gx", "a+r g+w", "+ r", "U+x", "u+-x8",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(std::string("mode \"") + text + "\"");
    EXPECT_FALSE(mode_compile(text).has_value());
  }
  EXPECT_FALSE(mode_compile(nullptr).has_value());
}

}  // namespace
