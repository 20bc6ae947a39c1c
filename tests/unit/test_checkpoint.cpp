// Expansion of checkpoint message texts.
#include <gtest/gtest.h>

#include "src/checkpoint.h"

namespace {

// Only %s and %u are replaced here, by the direction and the number. Other percent signs, even a
// doubled or a final one, stay as they are.
TEST(Checkpoint, ExpandsMessageTexts) {
  struct {
    const char* text;
    bool writing;
    const char* want;
  } cases[] = {
      {"%s %u", false, "read 30"},
      {"%s %u", true, "write 30"},
      {"Read checkpoint %u", false, "Read checkpoint 30"},
      {"100%% %x %", false, "100%% %x %"},
      {"", true, ""},
  };
  for (auto& c : cases) EXPECT_EQ(checkpoint_expand(c.text, c.writing, 30), c.want) << c.text;
}

}  // namespace
