// The fast path of the shell-pattern matcher gives the platform matcher's
// results on every pattern it takes.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "kuv/exclude.h"

namespace {

// Draws 0 to max_len bytes, each picked independently, so a multibyte character in the alphabet
// can come out split or reversed. The alphabet ends at its first zero byte, because strlen
// measures it.
std::string random_text(std::mt19937& rng, const char* alphabet, size_t max_len) {
  std::string s;
  size_t len = rng() % (max_len + 1);
  size_t n = strlen(alphabet);
  for (size_t i = 0; i < len; i++) s += alphabet[rng() % n];
  return s;
}

// Switches the whole process to a locale for one scope and puts the previous one back on exit. The
// caller has to check ok() where the locale may be absent, because a failed setlocale leaves the
// old locale in force.
class LocaleGuard {
 public:
  // The name is copied into a string before the switch, since a later setlocale call may overwrite
  // the storage that the returned pointer refers to.
  explicit LocaleGuard(const char* name) : saved_(setlocale(LC_ALL, nullptr)) {
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~LocaleGuard() { setlocale(LC_ALL, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_;
};

// Feeds the same random patterns and names to both matchers under every flag set listed. The seed
// is fixed, so a failure can be repeated, and the failure message carries the pattern, name and
// flags needed to turn it into a table case.
void compare_with_platform(unsigned seed) {
  std::mt19937 rng(seed);
  const int flag_sets[] = {0, FNM_PATHNAME, FNM_NOESCAPE, FNM_LEADING_DIR, FNM_PATHNAME | FNM_LEADING_DIR,
                           FNM_PATHNAME | FNM_NOESCAPE | FNM_LEADING_DIR, FNM_CASEFOLD, FNM_CASEFOLD | FNM_PATHNAME};
  for (int i = 0; i < 20000; i++) {
    std::string pattern = random_text(rng, "ab/*?\\.A[]", 8);
    std::string name = random_text(rng, "ab/.A*\\\xc3\xa9", 10);
    for (int flags : flag_sets) {
      // Only zero against nonzero is compared, as fnmatch promises no particular value for a
      // mismatch.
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
  // The flags change the verdict on equal text: "*.o" matches "dir/x.o" with no flags, but under
  // FNM_PATHNAME the star stops at the slash.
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
    // An empty text would turn the pattern into "*" or "**", which lacks the text part this test
    // is about.
    if (text.empty()) text = "a";
    std::string pattern = "*" + text + (rng() % 2 ? "*" : "");
    std::string name = random_text(rng, "ab/.\xc3", 9);
    for (int flags : flag_sets) {
      exclude* ex = new_exclude();
      add_exclude(ex, pattern.c_str(), flags);
      // The single-pattern matcher sets the expected verdict, and the list built from that one
      // pattern must agree with it.
      bool want = exclude_fnmatch(pattern.c_str(), name.c_str(), flags);
      bool got = excluded_file_name(ex, name.c_str());
      free_exclude(ex);
      ASSERT_EQ(got, want) << "pattern \"" << pattern << "\" name \"" << name << "\" flags " << flags;
    }
  }
}

// Exclusion lists against the platform's matcher: an entry matches where
// fnmatch with its flags matches the name, or (unless anchored) the part of
// it after a slash that another slash does not follow; a literal entry is
// its text with every special character quoted.  A list excludes a name when
// any entry matches.
namespace {

// Computes the expected verdict with fnmatch alone. A literal entry such as "a*b" is first
// rewritten as "a\*b", then the whole name is tried, and after it, for an unanchored entry, the
// parts that follow a slash.
bool platform_hit(const std::string& pattern, const std::string& name, int options) {
  // Drops the EXCLUDE_ bits, which mean nothing to fnmatch.
  int flags = options & (FNM_PATHNAME | FNM_NOESCAPE | FNM_LEADING_DIR | FNM_CASEFOLD);
  std::string pat = pattern;
  if (!(options & EXCLUDE_WILDCARDS)) {
    pat.clear();
    for (char c : pattern) {
      if (strchr("*?[]\\", c)) pat += '\\';
      pat += c;
    }
    // The backslashes just added must act as quotes, so FNM_NOESCAPE cannot stay set for a literal
    // entry.
    flags &= ~FNM_NOESCAPE;
  }
  auto one = [&](const char* n) { return fnmatch(pat.c_str(), n, flags) == 0; };
  if (one(name.c_str())) return true;
  if (options & EXCLUDE_ANCHORED) return false;
  // In "a//name" the first slash is passed over and the second offers "name". For "a/" the index
  // after the slash reads the string's terminating zero, so the empty rest is tried as well.
  for (size_t i = 0; i < name.size(); i++)
    if (name[i] == '/' && name[i + 1] != '/' && one(name.c_str() + i + 1)) return true;
  return false;
}

struct entry {
  std::string pattern;
  int options;
};

std::string describe(const std::vector<entry>& list, const std::string& name) {
  std::string s = "name \"" + name + "\" list";
  for (const entry& e : list) s += " \"" + e.pattern + "\"/" + std::to_string(e.options);
  return s;
}

// Checks each entry by itself through exclude_fnmatch, then the whole list through
// excluded_file_name. A disagreement in one entry is thus reported before one that arises only
// from combining entries.
void check_list(const std::vector<entry>& list, const std::vector<std::string>& names) {
  exclude* ex = new_exclude();
  for (const entry& e : list) add_exclude(ex, e.pattern.c_str(), e.options);
  for (const std::string& name : names) {
    bool want = false;
    // The loop does not stop at the first hit, so that the entries after it are compared too.
    for (const entry& e : list) {
      bool hit = platform_hit(e.pattern, name, e.options);
      ASSERT_EQ(exclude_fnmatch(e.pattern.c_str(), name.c_str(), e.options), hit) << describe({e}, name);
      want = want || hit;
    }
    ASSERT_EQ(excluded_file_name(ex, name.c_str()), want) << describe(list, name);
  }
  free_exclude(ex);
}

// The flags the option table gives exclusion entries: --wildcards and
// --no-wildcards, --anchored, --no-wildcards-match-slash, --ignore-case and
// the leading-directory rule of recursion; and the quoting rule.
constexpr int W = EXCLUDE_WILDCARDS, A = EXCLUDE_ANCHORED, P = FNM_PATHNAME, C = FNM_CASEFOLD,
              L = FNM_LEADING_DIR, N = FNM_NOESCAPE;

// Three bytes that fold to a single one, so matching without regard to case cannot assume that
// both sides have the same length.
const char* const kelvin = "\xe2\x84\xaa";  // folds to 'k'

void compare_lists_with_platform(unsigned seed) {
  std::mt19937 rng(seed);
  const char* text_alphabet = "abAk./";
  const char* pattern_alphabet = "ab/*?\\.A[]k";
  // The slash is listed twice to make it twice as likely, and the lone "\xc3" yields names that
  // are not valid UTF-8.
  auto random_name = [&]() {
    static const char* const pieces[] = {"a", "b", "A", "k", "K", ".", "/", "/", "*", "\\", "\xc3\xa9", "\xc3\x89",
                                         kelvin, "\xc3"};
    std::string s;
    size_t len = rng() % 12;
    for (size_t i = 0; i < len; i++) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  // Five of the six shapes are plain text with or without a star at an end. The last is free-form,
  // so lists mix simple patterns with ones holding brackets, question marks and backslashes.
  auto random_pattern = [&]() {
    std::string t = random_text(rng, text_alphabet, 4);
    if (t.empty()) t = "a";
    switch (rng() % 6) {
      case 0: return "*" + t;
      case 1: return "*" + t + "*";
      case 2: return t + "/*";
      case 3: return t + "*";
      case 4: return t;
      default: return random_text(rng, pattern_alphabet, 7);
    }
  };
  for (int round = 0; round < 400; round++) {
    std::vector<entry> list;
    size_t count = 1 + rng() % 8;
    for (size_t i = 0; i < count; i++) {
      // (A pattern ending in a backslash that quotes nothing is taken as a
      // name ending in a backslash, where the platform matches nothing.)
      std::string pattern = random_pattern();
      // Counts the backslashes at the end. They pair up as quotes, so an odd run leaves the last
      // one quoting nothing: three lose one and two remain, while a run of two is kept.
      size_t run = 0;
      while (run < pattern.size() && pattern[pattern.size() - 1 - run] == '\\') run++;
      if (run % 2) pattern.pop_back();
      int options = (rng() % 5 ? W : 0) | (rng() % 3 ? 0 : A) | (rng() % 3 ? 0 : P) | (rng() % 3 ? 0 : C) |
                    (rng() % 2 ? L : 0) | (rng() % 5 ? 0 : N);
      list.push_back({pattern, options});
    }
    std::vector<std::string> names;
    for (int i = 0; i < 100; i++) names.push_back(random_name());
    // Names built from the patterns' own texts, so that many of them match.
    for (const entry& e : list) {
      names.push_back(e.pattern);
      // The added directory in front tests the match after a slash, and the added "/y" tests the
      // leading-directory rule.
      names.push_back("x/" + e.pattern + "/y");
      names.push_back(e.pattern + "b");
    }
    check_list(list, names);
    // A failed ASSERT returns only from check_list, so the rounds have to be stopped here.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace

TEST(ExclusionList, SameAsPlatformOnATable) {
  const std::vector<std::string> names = {"x.o",     "dir/x.o", "X.O",         "a/dir/x", "dir/x/y", "dir",
                                          "dir/",    "xdir/y",  "a/azzb/c",    "zz",      "name",    "x/name/y",
                                          "names",   "NAME/y",  "a//name",     "/name",   "k",       kelvin,
                                          "\xc3\xa9.o", "a\\*b",  "a*b",         "",        "/",       "a/"};
  // The pair with "a\*b" shows the quoting rule: the first entry matches only a literal "a*b",
  // while under FNM_NOESCAPE the backslash is ordinary text and the star is a wildcard.
  const std::vector<std::vector<entry>> lists = {
      {{"*.o", W | L}},
      {{"*.o", W | P | L}},
      {{"*.O", W | C | L}},
      {{"dir/*", W | L}},
      {{"dir/*", W | A | L}},
      {{"dir/*", W | P}},
      {{"*zz*", W | L}},
      {{"name", W | L}},
      {{"name", W | A | L}},
      {{"name", W | C}},
      {{"*k", W | C}},
      {{"a\\*b", W}, {"a\\*b", W | N}},
      {{"a*b", 0}},
      {{"*.o", W | L}, {"dir/*", W | L}, {"name", W | L}, {"*zz*", W | L}, {"[xd]*", W | A}},
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    // The guard lives for one pass, so the previous locale is back before the next one is set.
    LocaleGuard guard(locale);
    if (!guard.ok()) GTEST_SKIP() << "the " << locale << " locale is not available";
    for (const auto& list : lists) check_list(list, names);
  }
}

TEST(ExclusionList, SameAsPlatformInTheCLocale) {
  LocaleGuard guard("C");
  compare_lists_with_platform(4);
}

TEST(ExclusionList, SameAsPlatformInAMultibyteLocale) {
  LocaleGuard guard("C.UTF-8");
  if (!guard.ok()) GTEST_SKIP() << "the C.UTF-8 locale is not available";
  compare_lists_with_platform(5);
}
