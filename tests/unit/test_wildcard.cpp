// The fast path of the shell-pattern matcher gives the platform matcher's
// results on every pattern it takes.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <string>

#include "kuv/exclude.h"

namespace {

// Draws a length from 0 to max_len, then that many single bytes of the alphabet. Using the
// generator's output directly makes a fixed seed give the same texts on each run.
std::string random_text(std::mt19937& rng, const char* alphabet, size_t max_len) {
  std::string s;
  size_t len = rng() % (max_len + 1);
  size_t n = strlen(alphabet);
  for (size_t i = 0; i < len; i++) s += alphabet[rng() % n];
  return s;
}

class LocaleGuard {
 public:
  // The current name is copied into saved_ before the switch, because a later setlocale call may
  // overwrite the string it returned.
  explicit LocaleGuard(const char* name) : saved_(setlocale(LC_ALL, nullptr)) {
    // For an unknown locale setlocale returns null and changes nothing; ok() reports that.
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~LocaleGuard() { setlocale(LC_ALL, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_;
};

void compare_with_platform(unsigned seed) {
  std::mt19937 rng(seed);
  const int flag_sets[] = {0, FNM_PATHNAME, FNM_NOESCAPE, FNM_LEADING_DIR, FNM_PATHNAME | FNM_LEADING_DIR,
                           FNM_PATHNAME | FNM_NOESCAPE | FNM_LEADING_DIR, FNM_CASEFOLD, FNM_CASEFOLD | FNM_PATHNAME};
  for (int i = 0; i < 20000; i++) {
    std::string pattern = random_text(rng, "ab/*?\\.A[]", 8);
    // The last two bytes form one UTF-8 character but are drawn separately, so names contain whole
    // characters as well as broken sequences.
    std::string name = random_text(rng, "ab/.A*\\\xc3\xa9", 10);
    for (int flags : flag_sets) {
      // Both results are reduced to match or no match, since the nonzero value for a failure
      // carries no meaning here.
      int want = fnmatch(pattern.c_str(), name.c_str(), flags) == 0;
      int got = wildcard_match(pattern.c_str(), name.c_str(), flags) == 0;
      ASSERT_EQ(got, want) << "pattern \"" << pattern << "\" name \"" << name << "\" flags " << flags;
    }
  }
}

}  // namespace

TEST(WildcardMatch, SameAsPlatformInTheCLocale) {
  LocaleGuard guard("C");
  compare_with_platform(1);
}

TEST(WildcardMatch, SameAsPlatformInAMultibyteLocale) {
  LocaleGuard guard("C.UTF-8");
  if (!guard.ok()) GTEST_SKIP() << "the C.UTF-8 locale is not available";
  compare_with_platform(2);
}

TEST(WildcardMatch, CommonPatterns) {
  struct {
    const char* pattern;
    const char* name;
    int flags;
    bool match;
  } cases[] = {
      {"*.o", "dir/x.o", 0, true},       {"*.o", "dir/x.o", FNM_PATHNAME, false},
      {"*.o", "x.o", FNM_PATHNAME, true}, {"a*", "abc/def", FNM_PATHNAME | FNM_LEADING_DIR, true},
      {"a?c", "a/c", FNM_PATHNAME, false}, {"a\\*", "a*", 0, true},
      {"a\\*", "ab", 0, false},          {"a\\*", "a\\b", FNM_NOESCAPE, true},
      {"", "", 0, true},                 {"*", "", 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.name, c.flags) == 0, c.match) << c.pattern << " " << c.name;
}

// Exclusion lists match star-and-text patterns by comparing bytes; the
// verdict must be the matcher's on every name and flag combination.
TEST(WildcardMatch, ShapedExclusionPatternsDecideAsTheMatcher) {
  LocaleGuard guard("C.UTF-8");
  std::mt19937 rng(3);
  const int flag_sets[] = {EXCLUDE_WILDCARDS, EXCLUDE_WILDCARDS | FNM_LEADING_DIR,
                           EXCLUDE_WILDCARDS | EXCLUDE_ANCHORED, EXCLUDE_WILDCARDS | FNM_LEADING_DIR | EXCLUDE_ANCHORED};
  for (int i = 0; i < 20000; i++) {
    std::string text = random_text(rng, "ab/.", 3);
    // An empty text would leave just stars, which is not the star-and-text shape under test.
    if (text.empty()) text = "a";
    std::string pattern = "*" + text + (rng() % 2 ? "*" : "");
    std::string name = random_text(rng, "ab/.\xc3", 9);
    for (int flags : flag_sets) {
      // A fresh list with a single pattern makes the verdict depend on that pattern and flag set
      // alone. It is freed before the assertion because a failing ASSERT_EQ returns from the test
      // at once.
      exclude* ex = new_exclude();
      add_exclude(ex, pattern.c_str(), flags);
      bool want = exclude_fnmatch(pattern.c_str(), name.c_str(), flags);
      bool got = excluded_file_name(ex, name.c_str());
      free_exclude(ex);
      ASSERT_EQ(got, want) << "pattern \"" << pattern << "\" name \"" << name << "\" flags " << flags;
    }
  }
}
