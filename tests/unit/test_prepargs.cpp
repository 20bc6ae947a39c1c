// Word splitting of the default options from the environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/prepargs.h"

namespace {

using V = std::vector<std::string>;

TEST(Prepargs, SplitsWordsWithBackslashes) {
  struct {
    const char* text;
    V want;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"-v --exclude=a\\ b", {"-v", "--exclude=a b"}},
      {"  -v\t\t-x  ", {"-v", "-x"}},
      {"a\\\\b", {"a\\b"}},       // two backslashes give one
      {"a\\", {"a\\"}},           // a backslash at the very end stays
      {"\\-x \\'q\\'", {"-x", "'q'"}},
      {"'a b'", {"'a", "b'"}},    // quotes are ordinary characters
      {"a\\\tb\\\nc", {"a\tb\nc"}},
  };
  for (auto& c : cases) EXPECT_EQ(split_default_options(c.text), c.want) << c.text;
  EXPECT_EQ(split_default_options(nullptr), V{});
}

TEST(Prepargs, InsertsAfterTheProgramName) {
  V args{"pelk", "-t", "x"};
  prepend_default_options("-v -f a", args);
  EXPECT_EQ(args, (V{"pelk", "-v", "-f", "a", "-t", "x"}));
  prepend_default_options(nullptr, args);
  EXPECT_EQ(args.size(), 6u);
}

}  // namespace
