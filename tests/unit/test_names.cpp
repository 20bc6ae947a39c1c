// Pattern matching, exclusion lists, escapes, working directories and the
// name list.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "kuv/exclude.h"
#include "misc.h"
#include "names.h"
#include "paxerror.h"

namespace {

// Checks pattern matching, exclusion lists, escape decoding, slash trimming, directory changes and
// name selection, partly with tables of inputs and expected results, partly with short scripted
// sequences. Tests that touch the disk run in a temporary directory which their fixture creates
// and removes. The name-list tests share process-wide state: they set the option globals, queue
// names, gather them, offer archive members one by one and finally read the report of names not
// found. That order matters, because each offer can change match counts, the list and the working
// directory, and the fixture resets the options afterwards.
constexpr int W = PATTERN_WILDCARDS;
constexpr int A = PATTERN_ANCHORED;
constexpr int LD = MATCH_FNM_LEADING_DIR;
constexpr int CF = MATCH_FNM_CASEFOLD;
constexpr int PN = MATCH_FNM_PATHNAME;
constexpr int NE = MATCH_FNM_NOESCAPE;

// One call of exclude_fnmatch and the result it must give; flags is an OR of the short constants
// above.
struct fnmatch_case {
  const char* pattern;
  const char* name;
  int flags;
  bool match;
};

// Many neighbouring rows differ in one flag or one character, which shows what that flag decides.
// With A | LD, "dir" matches "dir/x", because the rest of the name starts at a slash; with A alone
// the same pair fails, and "dirx" fails even with LD.
const fnmatch_case fnmatch_cases[] = {
    // Shell patterns; without FNM_PATHNAME a star crosses slashes.
    {"*.o", "a.o", W, true},
    {"*.o", "dir/b.o", W | A, true},
    {"*.o", "dir/b.o", W | A | PN, false},
    {"*.o", "dir/b.o", W | PN, true},  // tried again after the slash
    {"*/b", "x//b", W | PN, false},
    {"*o", "d/x.o/y", W | LD, true},
    {"d*", "dx/y", W | A | PN, false},
    {"d*", "dx/y", W | A | PN | LD, true},
    {"*.TXT", "a.txt", W | A, false},
    {"*.TXT", "a.txt", W | A | CF, true},
    {"a\\*", "a*", W | A, true},
    {"a\\*", "ab", W | A, false},
    // Without wildcards the pattern is a literal name.
    {"a*", "a*", A, true},
    {"a*", "ab", A, false},
    {"b.o", "dir/b.o", A, false},
    {"b.o", "dir/b.o", 0, true},
    {"dir", "dir", A | LD, true},
    {"dir", "dir/x", A | LD, true},
    {"dir", "dir/x", A, false},
    {"dir", "dirx", A | LD, false},
    {"dir", "dirx/y", A | LD, false},
    {"dir", "x/dir/y", LD, true},
    {"dir", "x/dir/y", A | LD, false},
    {"dir/x", "dir/x/y", A | LD, true},
    {"", "", A, true},
    // Runs of slashes: only the position after the last slash of a run.
    {"b", "x//b", 0, true},
    {"/b", "x//b", 0, false},
    {"b", "x//b", W, true},
    {"/b", "x//b", W, false},
    // Case folding of literal names, whole and with leading directories.
    {"README", "readme", A, false},
    {"README", "readme", A | CF, true},
    {"Dir", "dir/x", A | CF | LD, true},
    {"a/B", "A/b/c", A | CF | LD, true},
    {"dir", "DIR", A | CF | LD, true},
    {"Dir", "DIRX/y", A | CF | LD, false},
    {"dir", "dir0/dir", A | CF | LD, false},  // a leading part ends at a slash
    {"dir", "x/DIR/y", A | CF | LD, false},
    {"dir", "x/DIR/y", CF | LD, true},
    {"dir", "x//DIR/y", CF | LD, true},
    {"DIR", "dir/x", CF, false},
};

TEST(ExcludeFnmatch, TableOfFlagCombinations) {
  for (const auto& c : fnmatch_cases) {
    // One loop runs all the rows, so the trace is what identifies a failing one. The flags appear
    // as the decimal value of the combined bits.
    SCOPED_TRACE(std::string("pattern ") + c.pattern + " name " + c.name + " flags " + std::to_string(c.flags));
    EXPECT_EQ(exclude_fnmatch(c.pattern, c.name, c.flags), c.match);
  }
}

TEST(ExcludeFnmatch, FoldsMultibyteCharacters) {
  // The name of the current locale is copied into a string because a later setlocale call may
  // overwrite the buffer it returned. The last line of the test needs it to put the locale back
  // for the tests that follow.
  std::string saved = setlocale(LC_ALL, nullptr);
  // A failed setlocale leaves the locale as it was, so skipping here has nothing to restore.
  if (!setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no UTF-8 locale";
  // The two spellings differ in the second byte of their first character, 84 against a4, and not
  // just in ASCII letters. Folding therefore has to work on whole characters; the next line shows
  // that without CF the same pair differs.
  EXPECT_TRUE(exclude_fnmatch("\xc3\x84rger", "\xc3\xa4RGER/x", A | CF | LD));
  EXPECT_FALSE(exclude_fnmatch("\xc3\x84rger", "\xc3\xa4RGER/x", A | LD));
  EXPECT_TRUE(exclude_fnmatch("\xc3\x84", "d/\xc3\xa4", CF));
  exclude* ex = new_exclude();
  add_exclude(ex, "\xc3\x84rger", CF);
  EXPECT_TRUE(excluded_file_name(ex, "d/\xc3\xa4rger"));
  EXPECT_FALSE(excluded_file_name(ex, "d/\xc3\xa4rgerx"));
  EXPECT_FALSE(excluded_file_name(ex, "\xc3"));  // a broken sequence is kept as it is
  free_exclude(ex);
  setlocale(LC_ALL, saved.c_str());
}

// A backslash takes the special meaning from the character after it, so "a\*" has no wildcard, but
// under NE the backslash is an ordinary character and the star counts again. A closing bracket
// alone is enough for a yes, while braces and a lone trailing backslash are not.
TEST(ExcludeFnmatch, PatternHasWildcards) {
  struct {
    const char* pattern;
    int flags;
    bool has;
  } cases[] = {
      {"abc", 0, false}, {"a*", 0, true},   {"a?b", 0, true},     {"[ab]", 0, true},
      {"a]", 0, true},   {"a\\*", 0, false}, {"a\\*", NE, true},  {"a\\", 0, false},
      {"{arch}", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(fnmatch_pattern_has_wildcards(c.pattern, c.flags), c.has);
  }
}

struct pattern_entry {
  const char* pattern;
  int flags;
};

// One exclusion list and several names to look up in it. Each pattern brings its own flags, so a
// row can show that entries in the same list do not influence each other.
struct exclusion_case {
  const char* what;
  std::vector<pattern_entry> patterns;
  std::vector<std::pair<const char*, bool>> names;
};

// In the row where segments keep their own flags, "A" is excluded because the entry "a" folds
// case, "B" is not because the entry "b" does not fold, and "y/c" is not because "c" is anchored.
TEST(ExcludedFileName, TableOfListsAndNames) {
  const exclusion_case cases[] = {
      {"literal with leading directories, unanchored",
       {{"dir", W | LD}},
       {{"dir", true}, {"dir/a", true}, {"x/dir/y", true}, {"dirx", false}, {"x/dirx/y", false}}},
      {"literal without leading directories",
       {{"dir", W}},
       {{"dir", true}, {"x/dir", true}, {"dir/a", false}}},
      {"anchored literal", {{"b.o", W | A | LD}}, {{"b.o", true}, {"dir/b.o", false}}},
      {"pattern", {{"*.o", W | LD}}, {{"a.o", true}, {"dir/b.o", true}, {"a.c", false}}},
      {"literal star without wildcards", {{"a*", LD}}, {{"a*", true}, {"ab", false}}},
      {"escaped star with wildcards", {{"a\\*", W | LD}, {"c\\", W}},
       {{"a*", true}, {"a\\*", false}, {"ab", false}, {"c\\", true}}},
      {"backslash kept without escapes", {{"a\\b", LD}}, {{"a\\b", true}, {"ab", false}}},
      {"case-folding name set",
       {{"README", W | CF | LD}},
       {{"readme", true}, {"src/ReadMe/x", true}, {"readmex", false}}},
      {"case-sensitive name set", {{"README", W | LD}}, {{"readme", false}, {"README", true}}},
      {"runs of slashes, every slash tried",
       {{"b", 0}},
       {{"x//b", true}, {"x///b", true}, {"x/b/", false}}},
      {"runs of slashes with leading directories",
       {{"dir", A | LD}},
       {{"dir//x", true}, {"dir///x//y", true}, {"dirx//y", false}}},
      {"leading parts of names of different lengths",
       {{"a", LD}, {"abc/def", LD}},
       {{"abc/def/g", true}, {"x/abc/def", true}, {"x//abc/def//y", true}, {"abc/de", false}, {"b/a/c", true},
        {"abc/defg", false}}},
      {"anchored folded leading directory", {{"Dir/Sub", A | CF | LD}}, {{"dir/sub/f", true}, {"x/dir/sub", false}}},
      {"segments keep their own flags",
       {{"a", CF}, {"b", 0}, {"*.x", W}, {"c", A}},
       {{"A", true}, {"B", false}, {"b", true}, {"y/z.x", true}, {"y/c", false}, {"c", true}}},
      {"version-control names and backups",
       {{".git", 0}, {"{arch}", 0}, {".#*", W}, {"*~", W}, {"#*#", W}},
       {{"src/.git", true}, {"src/.gitx", false}, {"x/{arch}", true}, {"file~", true},
        {"d/.#lock", true}, {"#save#", true}, {"save#", false}}},
  };
  for (const auto& c : cases) {
    // Every row gets a new list, so patterns from one row cannot exclude names in the next.
    exclude* ex = new_exclude();
    for (const auto& p : c.patterns) add_exclude(ex, p.pattern, p.flags);
    for (const auto& [name, want] : c.names) {
      SCOPED_TRACE(std::string(c.what) + ": " + name);
      EXPECT_EQ(excluded_file_name(ex, name), want);
    }
    free_exclude(ex);
  }
}

TEST(ExcludedFileName, EmptyListExcludesNothing) {
  exclude* ex = new_exclude();
  EXPECT_FALSE(excluded_file_name(ex, "a"));
  // A null list is a valid argument here and excludes nothing, just like an empty one.
  EXPECT_FALSE(excluded_file_name(nullptr, "a"));
  free_exclude(ex);
}

// Gives each test an empty directory, whose path is in dir, and remembers in start where the
// process was, so that tests may change the working directory freely.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/names-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    start = buf;
  }
  void TearDown() override {
    // Goes back before deleting, so that the process does not remain in a directory that no longer
    // exists and the next test starts from the usual place.
    ASSERT_EQ(chdir(start.c_str()), 0);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string write_file(const char* name, const std::string& text) {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    // Writes by length, not up to the first NUL, because one test needs NUL bytes inside the file.
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
  }
  // Returns an empty string if the directory cannot be determined, which then fails the comparison
  // in the calling test.
  static std::string cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
  }
  std::string dir, start;
};

using AddExcludeFile = ScratchDir;

// Blanks are cut only at the end of a line: "a.o" loses its two spaces, while " dir" keeps the one
// in front. Lines of nothing but white space yield no pattern, and "last" counts although no
// newline ends it.
TEST_F(AddExcludeFile, TrimsLinesAndSkipsBlankOnes) {
  std::string path = write_file("x", "a.o  \n\n \t \n dir\t\nlast");
  std::vector<std::string> got;
  // A static variable can be used in a lambda without being captured. That keeps the lambda free
  // of captures, so it can convert to a plain function pointer and stand where the other tests
  // pass add_exclude.
  static std::vector<std::string>* sink;
  sink = &got;
  auto collect = [](exclude*, const char* p, int) { sink->push_back(p); };
  ASSERT_EQ(add_exclude_file(collect, nullptr, path.c_str(), 0, '\n'), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"a.o", " dir", "last"}));

  // A NUL terminator is no white space: nothing is trimmed.
  got.clear();
  // The length 5 is given explicitly because a string built from the bare literal would end at its
  // first NUL, leaving only "a ".
  path = write_file("z", std::string("a \0b\0", 5));
  ASSERT_EQ(add_exclude_file(collect, nullptr, path.c_str(), 0, '\0'), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"a ", "b"}));
}

// Passes add_exclude itself as the callback, so the list and flags must arrive there unchanged.
// The space inside "keep me" belongs to the pattern, but the one at the end of the line does not,
// so the name with a trailing space is not excluded.
TEST_F(AddExcludeFile, PatternsReachTheList) {
  std::string path = write_file("x", "*.o\nkeep me \n");
  exclude* ex = new_exclude();
  ASSERT_EQ(add_exclude_file(add_exclude, ex, path.c_str(), W | LD, '\n'), 0);
  EXPECT_TRUE(excluded_file_name(ex, "d/a.o"));
  EXPECT_TRUE(excluded_file_name(ex, "keep me"));
  EXPECT_FALSE(excluded_file_name(ex, "keep me "));
  free_exclude(ex);
}

// Covers two different failures: the missing file cannot be opened, whereas a directory can be
// opened for reading on Linux and fails only when it is read. errno is cleared before each call so
// that a leftover value cannot satisfy the check.
TEST_F(AddExcludeFile, UnreadableFilesFailWithErrno) {
  exclude* ex = new_exclude();
  errno = 0;
  EXPECT_EQ(add_exclude_file(add_exclude, ex, (dir + "/missing").c_str(), 0, '\n'), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(add_exclude_file(add_exclude, ex, dir.c_str(), 0, '\n'), -1);
  EXPECT_EQ(errno, EISDIR);
  free_exclude(ex);
}

// An octal escape takes at most three digits: "\1234" is octal 123, the letter S, followed by a
// plain 4. "\777" is 511 and keeps only its low eight bits, 255. An unknown escape or a lone
// trailing backslash stays in the text and makes the result false.
TEST(UnquoteString, Escapes) {
  struct {
    std::string in, out;
    bool ok;
  } cases[] = {
      {"plain", "plain", true},
      {"\\q", "\\q", false},
      {"\\101", "A", true},
      {"x\\0y", std::string("x\0y", 3), true},
      {"a\\", "a\\", false},
      {"\\n\\t\\\\\\?", "\n\t\\\x7f", true},
      {"\\a\\b\\f\\r\\v", "\a\b\f\r\v", true},
      {"\\1234", "S4", true},
      {"\\777", "\xff", true},
      {"\\8", "\\8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string buf = c.in;
    // Decoding happens in place, so it works on a writable copy. No expected result is longer than
    // its input, and the buffer therefore suffices.
    bool ok = unquote_string(buf.data());
    // The result ends after the last byte written, which may be a NUL.
    std::string got(buf.c_str(), c.out.size());
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(got, c.out);
    // Checks that the shortened text is terminated. For "x\0y" four input bytes become three, so
    // index 3, which held the y, must now be NUL; strlen could not show this because it would stop
    // at the decoded NUL.
    EXPECT_EQ(buf[c.out.size()], '\0');
  }
}

// Trailing slashes go, but never the first character: "//" becomes "/" and not an empty string, so
// the root directory keeps its name.
TEST(ZapSlashes, KeepsTheFirstCharacter) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"/", "/"}, {"a//", "a"}, {"//", "/"}, {"a/b/", "a/b"}, {"", ""}};
  for (const auto& c : cases) {
    std::string buf = c.in;
    EXPECT_STREQ(zap_slashes(buf.data()), c.out) << c.in;
  }
}

using WorkingDirectories = ScratchDir;

// chdir_arg records a directory and returns its index, and chdir_do moves there. The expected
// indexes are all relative to a, so the test holds whatever entries existed before. Any spelling
// of "." made of dots and slashes gives a again, while "./rel" gets the next index and is resolved
// against the entry before it.
TEST_F(WorkingDirectories, DotReusesThePreviousEntryAndRelativeFollowsAbsolute) {
  std::string abs = dir + "/abs";
  ASSERT_EQ(mkdir(abs.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((abs + "/rel").c_str(), 0755), 0);

  int a = chdir_arg(abs.c_str());
  EXPECT_EQ(chdir_arg("."), a);
  EXPECT_EQ(chdir_arg(".//.///"), a);
  int r = chdir_arg("./rel");
  EXPECT_EQ(r, a + 1);
  EXPECT_EQ(chdir_count(), r);

  std::string start_dir = cwd();
  chdir_do(r);
  EXPECT_EQ(cwd(), abs + "/rel");
  // Index 0 stands for the directory the process started in.
  chdir_do(0);
  EXPECT_EQ(cwd(), start_dir);
  chdir_do(a);
  EXPECT_EQ(cwd(), abs);
  chdir_do(r);  // from a saved entry back into a relative one
  EXPECT_EQ(cwd(), abs + "/rel");
  chdir_do(0);
  EXPECT_EQ(cwd(), start_dir);

  // Unlike ".", an empty argument gets an entry of its own.
  int e = chdir_arg("");
  EXPECT_EQ(e, r + 1);
}

// The name list: a fixture that gives each test a fresh list and restores
// the settings it touches.
class NameList : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // Clears whatever an earlier test left in the list before setting it up again.
    name_term();
    name_init();
  }
  void TearDown() override {
    name_term();
    // These options are globals, so a value left behind would change how later tests gather and
    // match.
    same_order_option = false;
    starting_file_option = false;
    occurrence_option = 0;
    subcommand_option = UNKNOWN_SUBCOMMAND;
    exit_status = 0;
    // The base class comes last because it leaves the scratch directory and deletes it.
    ScratchDir::TearDown();
  }
  // With these flags "dir" selects "dir" and "dir/x" but not "x/dir". Wildcards are off, so a star
  // is a literal character unless a test passes other flags.
  static constexpr int name_flags = PATTERN_ANCHORED | MATCH_FNM_LEADING_DIR;
  static void add(std::initializer_list<const char*> names, int flags = name_flags) {
    for (const char* n : names) name_add_name(n, flags);
  }
  // Offers each member in turn; returns the selected ones.
  static std::vector<std::string> select(std::initializer_list<const char*> members) {
    // name_match is not a plain query: it updates counts and can drop names from the list. The
    // order of the members, and repeats among them, are part of what a test checks.
    std::vector<std::string> got;
    for (const char* m : members)
      if (name_match(m)) got.push_back(m);
    return got;
  }
  // Offers one member as the member loop does: selected, and may reading stop?
  static std::pair<bool, bool> offer(const char* name, bool trailing_slash = false) {
    pelk_stat_info st;
    st.name = name;
    st.trailing_slash = trailing_slash;
    // The match needs a statement of its own, since make_pair's arguments may be evaluated in
    // either order and all_names_found has to see the counts after this member.
    bool selected = name_match(name);
    return std::make_pair(selected, all_names_found(&st));
  }
  static std::string notfound() {
    // names_notfound writes to standard error and also sets exit_status, which is 2 after a name
    // was missing.
    testing::internal::CaptureStderr();
    names_notfound();
    return testing::internal::GetCapturedStderr();
  }
  using strings = std::vector<std::string>;
};

TEST_F(NameList, NamedDirectorySelectsItsContentsAndCountsOnce) {
  add({"dir/", "a"});
  name_gather();
  ASSERT_NE(namelist, nullptr);
  EXPECT_EQ(namelist->pattern, "dir");  // trailing slash removed
  EXPECT_EQ(select({"dir", "dir/x", "dirx", "dir/y/z", "b/a", "a"}), (strings{"dir", "dir/x", "dir/y/z", "a"}));
  EXPECT_EQ(namelist->match_count, 1u);
  EXPECT_EQ(notfound(), "");
  EXPECT_EQ(exit_status, 0);
}

// The two equal names are separate entries. The single member is credited to the first, so the
// second still has a count of zero and is reported.
TEST_F(NameList, NameGivenTwiceLeavesTheSecondUnmatched) {
  add({"a", "a"});
  name_gather();
  EXPECT_EQ(select({"a"}), (strings{"a"}));
  std::string err = notfound();
  EXPECT_NE(err.find("a: Not found in archive\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Pattern matching"), std::string::npos);
  EXPECT_EQ(exit_status, 2);
}

// Both names are taken literally: "ab" does not match "a*", while the member "b?" matches the name
// spelled the same. Comparing the positions in the output proves that the hint comes before the
// complaint.
TEST_F(NameList, WildcardWarningPrecedesNotFound) {
  add({"a*", "b?"});
  name_gather();
  EXPECT_EQ(select({"ab", "b?"}), (strings{"b?"}));
  std::string err = notfound();
  EXPECT_NE(err.find("Pattern matching characters used in file names\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Use --wildcards to enable pattern matching, or --no-wildcards to suppress this warning\n"),
            std::string::npos);
  EXPECT_LT(err.find("Use --wildcards"), err.find("a*: Not found in archive"));
}

TEST_F(NameList, OccurrenceSelectsTheNthAndEndsEarly) {
  occurrence_option = 2;
  add({"a", "d"});
  name_gather();
  EXPECT_EQ(offer("a"), std::make_pair(false, false));
  EXPECT_EQ(offer("d", true), std::make_pair(false, false));
  EXPECT_EQ(offer("a"), std::make_pair(true, false));  // "d" still wants a second match
  EXPECT_EQ(offer("d", true), std::make_pair(true, false));  // a directory member never ends reading
  EXPECT_EQ(offer("d/x"), std::make_pair(true, false));  // more of "d" may follow
  // "e" matches neither name, and both have now reached their second occurrence, so nothing
  // further can be selected.
  EXPECT_EQ(offer("e"), std::make_pair(false, true));
}

TEST_F(NameList, SameOrderHoldsANameUntilItsOccurrence) {
  // The held name gives way only after its Nth match, and the names still
  // to be gathered keep reading going.
  same_order_option = true;
  occurrence_option = 2;
  add({"a", "b"});
  name_gather();
  EXPECT_EQ(offer("a"), std::make_pair(false, false));
  // While "a" is held, this "b" is not counted. That is why "b" needs two more members below
  // before it is selected.
  EXPECT_EQ(offer("b"), std::make_pair(false, false));
  EXPECT_EQ(offer("a"), std::make_pair(true, false));
  EXPECT_EQ(offer("b"), std::make_pair(false, false));
  EXPECT_EQ(offer("b"), std::make_pair(true, true));
  EXPECT_EQ(notfound(), "");
}

// Finding "b" drops the whole list, "c" included, and everything after it is selected. An empty
// list must not be taken as a reason to stop here, or the rest of the archive would be lost.
TEST_F(NameList, StartingFileWithOccurrenceReadsOn) {
  starting_file_option = true;
  occurrence_option = 1;
  add({"b", "c"});
  name_gather();
  EXPECT_EQ(offer("a"), std::make_pair(false, false));
  EXPECT_EQ(offer("b"), std::make_pair(true, false));  // the dropped list selects the rest
  EXPECT_EQ(offer("a"), std::make_pair(true, false));
}

// The message depends on the count: "a" was seen twice out of three times, so its occurrence is
// missing, while "b" was never seen at all.
TEST_F(NameList, RequiredOccurrenceMissing) {
  occurrence_option = 3;
  add({"a", "b"});
  name_gather();
  select({"a", "a"});
  std::string err = notfound();
  EXPECT_NE(err.find("a: Required occurrence not found in archive\n"), std::string::npos) << err;
  EXPECT_NE(err.find("b: Not found in archive\n"), std::string::npos) << err;
}

// "b" is held first, so the leading "a" is refused. The second "a" matches nothing under "b",
// which makes "b" give way and "a" be held and selected; "d" then replaces it with "c", and the
// last "a" finds no partner.
TEST_F(NameList, SameOrderWantsArchiveOrder) {
  same_order_option = true;
  add({"b", "a", "c"});
  name_gather();
  ASSERT_NE(namelist, nullptr);
  EXPECT_EQ(namelist->next, nullptr);  // one name held at a time
  // Only the "a" after "b" counts; once "c" is held, "a" no longer matches.
  EXPECT_EQ(select({"a", "b", "b/x", "a", "d", "a"}), (strings{"b", "b/x", "a"}));
  std::string err = notfound();
  EXPECT_NE(err.find("c: Not found in archive\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("a: Not"), std::string::npos) << err;

  name_term();
  add({"b", "a"});
  name_gather();
  EXPECT_EQ(select({"a", "b", "c"}), (strings{"b"}));
  err = notfound();
  EXPECT_NE(err.find("a: Not found in archive\n"), std::string::npos) << err;
}

TEST_F(NameList, SameOrderReportsNamesNeverGathered) {
  same_order_option = true;
  add({"x", "y"});
  // "z" waits behind a change to a directory that does not exist, and it must still appear in the
  // report.
  name_add_dir("no-such-dir");
  add({"z"});
  name_gather();
  EXPECT_EQ(select({"a"}), strings{});
  std::string err = notfound();
  EXPECT_NE(err.find("x: Not found in archive\n"), std::string::npos) << err;
  EXPECT_NE(err.find("y: Not found in archive\n"), std::string::npos) << err;
  EXPECT_NE(err.find("z: Not found in archive\n"), std::string::npos) << err;
}

TEST_F(NameList, StartingFileSelectsEverythingAfterIt) {
  starting_file_option = true;
  add({"b"});
  name_gather();
  EXPECT_EQ(select({"a", "b", "c", "a"}), (strings{"b", "c", "a"}));
  EXPECT_EQ(notfound(), "");
}

// "b" may start after any slash and covers what lies below it, while "d" must be the entire name,
// so "d/e" and "x/d" are refused.
TEST_F(NameList, NoAnchoringAndNoRecursion) {
  add({"b"}, MATCH_FNM_LEADING_DIR);
  add({"d"}, PATTERN_ANCHORED);
  name_gather();
  EXPECT_EQ(select({"a/b", "x//b", "b/c", "d", "d/e", "x/d"}), (strings{"a/b", "x//b", "b/c", "d"}));
}

TEST_F(NameList, EmptyNamesSelectNothing) {
  // An empty name (or one that unquotes to nothing) does not open the list
  // to every member, and does not hold up the names after it under -s.
  for (bool same_order : {false, true}) {
    SCOPED_TRACE(same_order ? "-s" : "");
    // Both rounds run inside one test, so the list and the status have to be cleared by hand
    // between them.
    name_term();
    same_order_option = same_order;
    exit_status = 0;
    add({"", "\\0", "b"});
    name_gather();
    EXPECT_EQ(select({"a", "b", "c"}), (strings{"b"}));
    EXPECT_EQ(notfound(), "");
    EXPECT_EQ(exit_status, 0);
  }
}

// A directory change with no name after it becomes an entry with an empty pattern that accepts
// every member. The first match moves the process into that directory and drops the list, after
// which everything is selected.
TEST_F(NameList, DirectoryChangeWithoutNamesSelectsAllInThatDirectory) {
  std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  name_add_dir(sub.c_str());
  name_gather();
  ASSERT_NE(namelist, nullptr);
  EXPECT_EQ(namelist->pattern, "");
  EXPECT_EQ(select({"m", "n"}), (strings{"m", "n"}));
  EXPECT_EQ(namelist, nullptr);
  EXPECT_EQ(cwd(), sub);
  chdir_do(0);
  EXPECT_EQ(notfound(), "");
}

TEST_F(NameList, NamesCarryTheirDirectoryIndex) {
  std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  add({"a"});
  name_add_dir(sub.c_str());
  add({"b"});
  name_gather();
  ASSERT_NE(namelist, nullptr);
  ASSERT_NE(namelist->next, nullptr);
  EXPECT_EQ(namelist->dir_index, 0);
  EXPECT_GT(namelist->next->dir_index, 0);
  EXPECT_EQ(namelist->next->next, nullptr);  // no trailing directory-change node
  // Matching also changes directory: "b" was queued after the change and leads into sub, and "a",
  // with index 0, leads back out.
  EXPECT_TRUE(name_match("b"));
  EXPECT_EQ(cwd(), sub);
  EXPECT_TRUE(name_match("a"));
  EXPECT_NE(cwd(), sub);
}

TEST_F(NameList, UnquotesNamesAndWalksTheList) {
  add({"x\\101", "b"});
  name_gather();
  EXPECT_EQ(namelist->pattern, "xA");
  name_node* first = name_from_list();
  name_node* second = name_from_list();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->pattern, "xA");
  EXPECT_EQ(second->pattern, "b");
  EXPECT_EQ(name_from_list(), nullptr);
  // Starts the walk over the list again from its first node.
  blank_name_list();
  EXPECT_EQ(name_from_list(), first);
  EXPECT_EQ(name_scan("b/c"), second);
  // name_scan finds a node without counting a match, unlike name_match.
  EXPECT_EQ(second->match_count, 0u);
}

TEST_F(NameList, RemnameUnlinksOnce) {
  add({"a", "b", "c"});
  name_gather();
  name_node* b = namelist->next;
  remname(b);
  remname(b);  // a node already unlinked leaves the list alone
  // nametail is read at the time of the call and is the node "c". Removing it must move the tail
  // back to "a", past the already unlinked "b".
  remname(nametail);
  ASSERT_NE(namelist, nullptr);
  EXPECT_EQ(namelist->pattern, "a");
  EXPECT_EQ(namelist->next, nullptr);
  EXPECT_EQ(nametail, namelist);
}

// A long list is looked up through an index; it must pick the node that the
// walk of the list in order picks, for literal names of every flag
// combination, patterns among them, duplicates and names below directories.
TEST_F(NameList, LongListsSelectAsTheWalkDoes) {
  const int flag_sets[] = {name_flags, PATTERN_ANCHORED, MATCH_FNM_LEADING_DIR, 0,
                           PATTERN_WILDCARDS | name_flags, MATCH_FNM_CASEFOLD | name_flags};
  std::vector<std::string> members;
  // Later conditions override earlier ones, and the flags cycle independently of the names. So
  // "*13" is a literal star under PATTERN_ANCHORED, while "*52" is a real pattern, and "F17" folds
  // case and matches the member "f17".
  for (int i = 0; i < 60; i++) {
    int flags = flag_sets[i % 6];
    std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    if (i % 5 == 0) name = "f" + std::to_string(i);
    if (i % 11 == 0) name = "d" + std::to_string(i % 7);        // a directory
    if (i % 13 == 0) name = "*" + std::to_string(i);            // a pattern or a literal star
    if (i % 17 == 0) name = "F" + std::to_string(i);            // case folding matters
    name_add_name(name.c_str(), flags);
    members.push_back(name);
    // The prefixed form tests anchoring, the form with "/below" tests whether a name covers its
    // contents.
    members.push_back("x/" + name);
    members.push_back(name + "/below");
    members.push_back("f" + std::to_string(i));
  }
  name_add_name("d3/f10", name_flags);  // a duplicate: the first node wins
  members.push_back("d3/f10");
  members.push_back("nothing/here");
  members.push_back("a/b/c/d/e/f/g/f45");
  name_gather();
  for (const std::string& m : members) {
    // The expected node comes from a plain walk, where the first match wins. The member "d4/f4"
    // fits both the name "d4/f4" and the later "d4", and the index must return the earlier one.
    name_node* want = nullptr;
    for (name_node* p = namelist; p; p = p->next)
      if (!p->pattern.empty() && exclude_fnmatch(p->pattern.c_str(), m.c_str(), p->match_flags)) {
        want = p;
        break;
      }
    EXPECT_EQ(name_scan(m.c_str()), want) << m;
  }
  // Changing the list rebuilds the index.
  name_node* gone = namelist->next;
  // Copied so that the text can still be looked up after the node has been unlinked.
  std::string pattern = gone->pattern;
  ASSERT_EQ(name_scan(pattern.c_str()), gone);
  remname(gone);
  EXPECT_NE(name_scan(pattern.c_str()), gone);
}

// Listing and extracting keep the gathered names as records instead of
// nodes.  The same list and members must give the same selections, the same
// early end under --occurrence and the same reports, in the same order, as
// the nodes give; a call that needs nodes takes the records over with their
// counts.
TEST_F(NameList, RecordsSelectAsNodesDo) {
  std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const int flag_sets[] = {name_flags, PATTERN_ANCHORED, MATCH_FNM_LEADING_DIR, 0,
                           PATTERN_WILDCARDS | name_flags, MATCH_FNM_CASEFOLD | name_flags};
  std::vector<std::string> members;
  auto fill = [&](bool with_dir) {
    for (int i = 0; i < 80; i++) {
      std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i % 50);  // duplicates from 50 on
      if (i % 5 == 0) name = "f" + std::to_string(i);
      if (i % 11 == 0) name = "d" + std::to_string(i % 7) + "/";
      // Star names repeat with different flags: 13 and 52 both give "*1", first as a literal and
      // then as a pattern.
      if (i % 13 == 0) name = "*" + std::to_string(i % 3);
      if (i % 17 == 0) name = "F" + std::to_string(i);
      if (i % 19 == 0) name = "";
      // The change is queued before name 40, so the later names belong to a different directory
      // than the earlier ones.
      if (with_dir && i == 40) name_add_dir(sub.c_str());
      name_add_name(name.c_str(), flag_sets[i % 6]);
      // Empty names go into the list but are not offered as members.
      if (name.empty()) continue;
      members.push_back(name);
      members.push_back("x/" + name);
      members.push_back(name + "/below");
      members.push_back("f" + std::to_string(i));
    }
  };
  struct run {
    std::vector<std::pair<bool, bool>> offers;
    std::string report;
    int status;
  };
  // Plays one complete run and records everything visible from outside. The options must be set
  // before name_gather, because the subcommand decides whether names are kept as nodes or as
  // records, and members is cleared because fill appends to it.
  auto transcript = [&](int subcommand, uintmax_t occurrence, bool with_dir, bool starting_file) {
    name_term();
    members.clear();
    subcommand_option = subcommand;
    occurrence_option = occurrence;
    starting_file_option = starting_file;
    exit_status = 0;
    fill(with_dir);
    name_gather();
    run r;
    // The second pass offers each member again, so that names can reach higher occurrences and
    // offers made after names were satisfied are compared too.
    for (int pass = 0; pass < 2; pass++)
      for (const std::string& m : members) r.offers.push_back(offer(m.c_str()));
    r.report = notfound();
    r.status = exit_status;
    // A match may have moved the process into sub, and the next run should begin where this one
    // did.
    chdir_do(0);
    return r;
  };
  for (uintmax_t occurrence : {0, 1, 2, 3})
    for (bool with_dir : {false, true})
      for (bool starting_file : {false, true}) {
        SCOPED_TRACE(testing::Message() << "occurrence " << occurrence << (with_dir ? " -C" : "")
                                        << (starting_file ? " -K" : ""));
        run nodes = transcript(UNKNOWN_SUBCOMMAND, occurrence, with_dir, starting_file);
        run records = transcript(LIST_SUBCOMMAND, occurrence, with_dir, starting_file);
        EXPECT_EQ(records.offers, nodes.offers);
        EXPECT_EQ(records.report, nodes.report);
        EXPECT_EQ(records.status, nodes.status);
        // Makes sure that the equal reports above are not merely both empty. With a starting file
        // the list can be dropped on a match, so an empty report is possible there.
        if (!starting_file) {
          EXPECT_NE(nodes.report, "");
        }
      }

  // Nodes made from records keep the order, the counts and the directories.
  name_term();
  subcommand_option = LIST_SUBCOMMAND;
  occurrence_option = 0;
  starting_file_option = false;
  fill(true);
  name_gather();
  // While the names are records, namelist stays null; the match on the next line works on the
  // records alone.
  EXPECT_EQ(namelist, nullptr);
  EXPECT_TRUE(name_match("f5"));
  // name_scan has to return a node, so this call turns the records into nodes. The count of 1
  // checked below was made before the conversion and must survive it.
  name_node* f5 = name_scan("f5");
  ASSERT_NE(f5, nullptr);
  EXPECT_EQ(f5->pattern, "f5");
  EXPECT_EQ(f5->match_count, 1u);
  // Index 0 produced an empty name, so the first name with text is the one from index 1.
  EXPECT_EQ(namelist->pattern, "d1/f1");
  EXPECT_EQ(namelist->dir_index, 0);
  EXPECT_GT(nametail->dir_index, 0);
  EXPECT_EQ(name_from_list()->pattern, "d1/f1");
  chdir_do(0);
}

// A slash is added only if the directory does not already end in one. An empty directory adds
// none, since "/b" would point to the root.
TEST(NewName, JoinsWithOneSlash) {
  EXPECT_EQ(new_name("a", "b"), "a/b");
  EXPECT_EQ(new_name("a/", "b"), "a/b");
  EXPECT_EQ(new_name("", "b"), "b");
}

}  // namespace
