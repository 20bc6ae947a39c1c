/*
 * Tests the helpers that work on file names and the file system: name checks and rewriting,
 * directory reading, name resolution, removal, backups, deferred unlinks and the diagnostics for
 * failed calls. Pure text functions are checked from tables, while most of the others run on real
 * files in a fresh directory that the Scratch fixture makes and removes. The suites named by an
 * alias of Scratch share that fixture and still report under their own names. Options, exit_status
 * and the working directory belong to the whole process, so the fixture sets them before a test
 * and puts them back after it. Where errno is part of the result, it is read before another call
 * can change it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "buffer.h"
#include "common.h"
#include "dirwalk.h"
#include "in_child.h"
#include "kuv/backupfile.h"
#include "kuv/progname.h"
#include "kuv/quotearg.h"
#include "misc.h"
#include "removal.h"
#include "paxerror.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// After a leading slash both dots and double dots are accepted, but the name has to end in a
// slash: "/../" passes and "/.." does not. A relative name may hold single dots and slashes, also
// at its end, but no double dot. The empty name counts as a match.
TEST(MustBeDotOrSlash, Table) {
  const struct {
    const char* name;
    bool expected;
  } cases[] = {
      {"/", true},     {"//", true},      {"/./", true},    {"/../", true},  {"/.//", true},
      {"/./../", true}, {"/.", false},    {"/a", false},    {"/..", false},  {"/./a", false},
      {".", true},     {"./", true},      {".//./", true},  {"./.", true},   {"", true},
      {"..", false},   {"./a", false},    {"a", false},     {"./..", false}, {".a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(must_be_dot_or_slash(c.name), c.expected) << c.name;
}

// A refusal returns -1 with errno 0, which sets it apart from a failed system call. errno starts
// as EINVAL here to show that the function clears it.
TEST(SaferRmdir, NeverRemovesDotOrSlash) {
  for (const char* name : {".", "./", "/", "//"}) {
    errno = EINVAL;
    EXPECT_EQ(safer_rmdir(name), -1) << name;
    EXPECT_EQ(errno, 0) << name;
  }
}

// The prefix is replaced only if a slash follows it in the name. In "a/b/c" the first 3 characters
// become "x" and "/c" is kept; "a/bc" has a c in that place and stays. An empty new prefix leaves
// the slash, so "a/b/" becomes "/".
TEST(ReplacePrefix, OnlyWholeLeadingComponents) {
  const struct {
    const char* name;
    const char* old_prefix;
    const char* new_prefix;
    const char* expected;
  } cases[] = {
      {"a/b/c", "a/b", "x", "x/c"},
      {"a/b/c", "a", "longer/prefix", "longer/prefix/b/c"},
      {"a/bc", "a/b", "x", "a/bc"},     // not a whole component
      {"a/b", "a/b", "x", "a/b"},       // the prefix alone is left
      {"b/a/c", "a", "x", "b/a/c"},     // only at the start
      {"a/b/", "a/b", "", "/"},
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    replace_prefix(&name, c.old_prefix, strlen(c.old_prefix), c.new_prefix, strlen(c.new_prefix));
    EXPECT_EQ(name, c.expected) << c.name << " " << c.old_prefix;
  }
}

// The nanoseconds count upwards from the seconds even below zero, so -2 and 500000000 mean -1.5,
// and -1 with the same fraction has to keep its sign as -0.5. Nanoseconds outside 0 to 999999999
// are ignored. The smallest time_t checks that turning the sign does not overflow.
TEST(CodeTimespec, SecondsAndFraction) {
  const struct {
    time_t sec;
    long nsec;
    const char* expected;
  } cases[] = {
      {0, 0, "0"},
      {5, 1000000000, "5"},
      {5, -1, "5"},
      {1, 500000000, "1.5"},
      {1, 1, "1.000000001"},
      {1, 120000000, "1.12"},
      {-2, 500000000, "-1.5"},
      {-1, 500000000, "-0.5"},
      {-3, 0, "-3"},
      {1700000000, 999999999, "1700000000.999999999"},
      {std::numeric_limits<time_t>::max(), 0, "9223372036854775807"},
      {std::numeric_limits<time_t>::min(), 0, "-9223372036854775808"},
      {std::numeric_limits<time_t>::min(), 1, "-9223372036854775807.999999999"},
  };
  for (const auto& c : cases) {
    char buf[TIMESPEC_STRSIZE_BOUND];
    EXPECT_STREQ(code_timespec({c.sec, c.nsec}, buf), c.expected);
  }
  // The fraction comes with its point and without trailing zeros; zero gives an empty string, so
  // it can be appended to the seconds as it is.
  char frac[16];
  EXPECT_STREQ(code_ns_fraction(0, frac), "");
  EXPECT_STREQ(code_ns_fraction(500000000, frac), ".5");
}

// Gives each test an empty directory, known settings and helpers that take names relative to that
// directory. The helpers build full names, so they keep working after a test has changed the
// working directory.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/misc-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The canonical form, so that names compare with normalize_filename's.
    char real[PATH_MAX];
    ASSERT_NE(realpath(tmpl, real), nullptr);
    dir = real;
    char buf[PATH_MAX];
    // Remembered because tests change the working directory and TearDown has to find its way back.
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    start = buf;
    set_program_name("pelk");
    // The escaping style fixes how names look in the expected messages, for example a colon
    // written with a backslash before it.
    set_quoting_style(nullptr, escape_quoting_style);
    exit_status = 0;
    verbose_option = 0;
    warning_option = WARN_ALL;
    ignore_failed_read_option = false;
  }
  void TearDown() override {
    // Leave the scratch directory before removing it: otherwise the process would stand in a
    // deleted directory and the getcwd of the next SetUp would fail.
    ASSERT_EQ(chdir(start.c_str()), 0);
    // The owner's permissions are put back so that the directory can be read and emptied.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir);
    // The next test may use another fixture, so nothing set here may stay behind.
    exit_status = 0;
    verbose_option = 0;
    backup_type = no_backups;
    set_archive_stats({});
    ignore_failed_read_option = false;
    warning_option = WARN_ALL;
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  void file(const std::string& name, const std::string& text = "x") const {
    FILE* f = fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr) << name;
    fputs(text.c_str(), f);
    fclose(f);
  }
  void mkdirs(const std::string& name) const { std::filesystem::create_directories(path(name)); }
  bool exists(const std::string& name) const {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // is gone.
    return lstat(path(name).c_str(), &st) == 0;
  }
  // Reads at most 256 bytes, enough for the short texts used here. A file that cannot be opened
  // gives "(missing)", so a comparison fails with a readable value.
  std::string contents(const std::string& name) const {
    FILE* f = fopen(path(name).c_str(), "r");
    if (!f) return "(missing)";
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    return std::string(buf, n);
  }
  std::string dir, start;
};

using SaveDir = Scratch;

// The names come back in one string, each ended by a NUL, with an empty name at the end. Only the
// directory's own entries are listed: "sub" appears, "deeper" does not.
TEST_F(SaveDir, NamesEveryEntryButDotAndDotDot) {
  file("a");
  file(".hidden");
  mkdirs("sub/deeper");
  std::optional<std::string> names = savedir(dir.c_str());
  ASSERT_TRUE(names);
  ASSERT_FALSE(names->empty());
  EXPECT_EQ(names->back(), '\0');
  // The system returns entries in no fixed order, so they are compared as a set. The size check
  // below then rules out duplicates, which a set would hide.
  std::set<std::string> got;
  for (const char* p = names->c_str(); *p; p += strlen(p) + 1) got.insert(p);
  EXPECT_EQ(got, (std::set<std::string>{"a", ".hidden", "sub"}));
  EXPECT_EQ(names->size(), std::string("a\0.hidden\0sub\0\0", 15).size());

  mkdirs("empty");
  // An empty directory gives a single NUL, which differs from the missing value that reports a
  // failure.
  EXPECT_EQ(savedir(path("empty").c_str()), std::string(1, '\0'));

  // A failed read gives no value and leaves the reason in errno.
  errno = 0;
  EXPECT_FALSE(savedir(path("nosuch").c_str()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(savedir(path("a").c_str()));
  EXPECT_EQ(errno, ENOTDIR);
}

// The names are created out of order, so a result in the right order has to come from the sort.
TEST_F(SaveDir, SortedByNameOrInode) {
  for (const char* n : {"b", "a-b", "\xc3\xa9", "B", "a"}) file(n);
  sort_option = SORT_NAME;
  std::optional<std::string> by_name = savedir(dir.c_str());
  sort_option = SORT_INODE;
  std::optional<std::string> by_inode = savedir(dir.c_str());
  // Put back before the first check, since a failing ASSERT returns from the test at once and
  // would leave the option set for later ones.
  sort_option = SORT_NONE;
  // Bytes are compared as unsigned values: the capital comes before the small letters and the
  // two-byte letter comes last. The 14 bytes include the NUL after each name and the closing one.
  EXPECT_EQ(by_name, std::string("B\0a\0a-b\0b\0\xc3\xa9\0\0", 14));
  ASSERT_TRUE(by_inode);
  // The files are all distinct and on one file system, so their inode numbers have to rise
  // strictly.
  ino_t last = 0;
  for (const char* p = by_inode->c_str(); *p; p += strlen(p) + 1) {
    struct stat st;
    ASSERT_EQ(lstat(path(p).c_str(), &st), 0);
    EXPECT_LT(last, st.st_ino) << p;
    last = st.st_ino;
  }
}

// In ASCII both "-" and "." come before "/", so a plain comparison would put "a-b" between "a" and
// "a/x". Ranking the slash lowest keeps what lies under "a" directly behind it.
TEST(SortNameLess, SlashComesFirstSoATreeStaysTogether) {
  struct {
    const char* a;
    const char* b;
  } const ordered[] = {
      {"", "a"},      {"a", "a/x"},      {"a/x", "a-b"}, {"a/z", "a.c"}, {"B", "a"},
      {"a", "\xc3\xa9"}, {"d/a/x", "d/a-b"}, {"a/", "a0"},
  };
  for (const auto& c : ordered) {
    EXPECT_TRUE(sort_name_less(c.a, c.b)) << c.a << " < " << c.b;
    // Checked in both directions, and below for equal names, because sorting needs a strict order
    // in which no name comes before itself.
    EXPECT_FALSE(sort_name_less(c.b, c.a)) << c.b << " < " << c.a;
  }
  EXPECT_FALSE(sort_name_less("same", "same"));
}

using NormalizeFilename = Scratch;

// The links cover a relative target, an absolute one and a link to itself. Parts that do not exist
// are kept as text after the resolved ones, so "rel/sub/new/file" becomes "real/sub/new/file", and
// a ".." simply takes a missing part away.
TEST_F(NormalizeFilename, ResolvesDotsLinksAndMissingParts) {
  mkdirs("real/sub");
  ASSERT_EQ(symlink("real", path("rel").c_str()), 0);
  ASSERT_EQ(symlink(path("real/sub").c_str(), path("abs").c_str()), 0);
  ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {path("real/./sub/../sub//"), path("real/sub")},
      {path("rel/sub/new/file"), path("real/sub/new/file")},
      {path("abs/../x"), path("real/x")},  // ".." after a link leaves its target
      {path("missing/../y"), path("y")},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../.", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_filename(c.name.c_str()), c.expected) << c.name;

  // A loop of links ends; the name stays inside the directory.
  std::string looped = normalize_filename(path("loop/x").c_str());
  // rfind with position 0 can match just at the start, so this asks whether the name begins with
  // dir.
  EXPECT_EQ(looped.rfind(dir, 0), 0u) << looped;

  // Relative names are resolved from the working directory, here "real", and the result is always
  // compared as an absolute name. "../rel" goes up one level and comes back through the link.
  ASSERT_EQ(chdir(path("real").c_str()), 0);
  EXPECT_EQ(normalize_filename("sub/./f"), path("real/sub/f"));
  EXPECT_EQ(normalize_filename("."), path("real"));
  EXPECT_EQ(normalize_filename("../rel"), path("real"));
}

// The walk's normalizer resolves each name from its parent's resolution; it
// must give what resolving the whole name gives, links, dots and loops
// included, in whatever order the names come, and follow a change of the
// working directory.
TEST_F(NormalizeFilename, WalkNormalizerGivesTheSameNames) {
  mkdirs("real/sub/deep");
  ASSERT_EQ(symlink("real", path("rel").c_str()), 0);
  ASSERT_EQ(symlink(path("real/sub").c_str(), path("abs").c_str()), 0);
  ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
  // From real/sub this leads two levels up to the scratch directory itself, so
  // "real/sub/up/real/sub" passes through the link and ends where it started.
  ASSERT_EQ(symlink("../..", path("real/sub/up").c_str()), 0);
  // A chain of 45 links: past the bound, later ones are taken as they stand.
  for (int i = 0; i < 45; i++)
    ASSERT_EQ(symlink(("c" + std::to_string(i + 1)).c_str(), path("c" + std::to_string(i)).c_str()), 0);
  // The chain ends in a real directory. Starting at c0 takes 45 links to reach it, starting at c10
  // takes 35.
  mkdirs("c45");
  const char* relative[] = {"real",        "real/sub",     "real/sub/deep", "rel/sub/deep", "rel/sub/deep/..",
                            "abs/deep",    "abs/../x",     "real//sub///",  "real/sub/up",  "real/sub/up/real/sub",
                            "loop/x/y",    "loop/x",       "missing/../y",  "./real/./sub", "c0",
                            "c0/a/b",      "c10/a",        "..",            "../..",        "x/../../y"};
  filename_normalizer walk;
  // The normalizer keeps its results between calls, so later names are answered with earlier ones
  // on hand. The clear at the end of the first round makes the second start afresh and has to give
  // the same names.
  for (int round = 0; round < 2; round++) {
    for (const char* name : relative) {
      std::string whole = path(name);
      EXPECT_EQ(walk.normalize(whole.c_str()), normalize_filename(whole.c_str())) << whole;
      ASSERT_EQ(chdir(dir.c_str()), 0);
      // The test calls chdir directly, so it has to raise the counter itself; a resolution kept
      // for a relative name belongs to the directory it was made in.
      working_directory_changes++;
      EXPECT_EQ(walk.normalize(name), normalize_filename(name)) << name;
      ASSERT_EQ(chdir(path("real/sub").c_str()), 0);
      working_directory_changes++;
      EXPECT_EQ(walk.normalize(name), normalize_filename(name)) << "in real/sub: " << name;
    }
    walk.clear();
  }
  // One working directory, the names in a walk's order and out of it.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  working_directory_changes++;
  std::vector<std::string> names(std::begin(relative), std::end(relative));
  // "real/subx" begins with the text of "real/sub" but is no child of it, and the last name comes
  // up twice, so that a repeated lookup is covered too.
  for (const char* extra : {"real/sub/deep/x", "real/sub/deep/x/y", "real/sub", "real/subx", "real/sub/deep/x/y"})
    names.push_back(extra);
  for (int round = 0; round < 2; round++) {
    for (const std::string& name : names) {
      EXPECT_EQ(walk.normalize(name.c_str()), normalize_filename(name.c_str())) << name;
      std::string whole = path(name);
      EXPECT_EQ(walk.normalize(whole.c_str()), normalize_filename(whole.c_str())) << whole;
    }
    // The second round runs backwards, so that children are asked for before their parents.
    std::reverse(names.begin(), names.end());
  }
  // Names at the root or just below it, and the empty name, have no ordinary parent whose
  // resolution could be used.
  for (const char* name : {"/", "//", "/..", "//x", "/x", ""})
    EXPECT_EQ(walk.normalize(name), normalize_filename(name)) << name;
}

using RemoveAnyFile = Scratch;

// The result is 1 when the entry was removed, 0 when removal failed with the cause in errno, and
// -1 when a directory was to be removed but still has entries. Only the recursive option empties a
// directory first.
TEST_F(RemoveAnyFile, FilesEmptyAndFullDirectories) {
  file("f");
  mkdirs("empty");
  mkdirs("full/sub");
  file("full/sub/g");
  file("full/h");
  ASSERT_EQ(symlink("full", path("link").c_str()), 0);

  EXPECT_EQ(remove_any_file(path("f").c_str(), ORDINARY_REMOVE_OPTION), 1);
  EXPECT_FALSE(exists("f"));
  EXPECT_EQ(remove_any_file(path("link").c_str(), RECURSIVE_REMOVE_OPTION), 1);
  EXPECT_FALSE(exists("link"));
  EXPECT_TRUE(exists("full/h"));  // the link went, not what it points to

  errno = 0;
  EXPECT_EQ(remove_any_file(path("nosuch").c_str(), RECURSIVE_REMOVE_OPTION), 0);
  EXPECT_EQ(errno, ENOENT);

  errno = 0;
  EXPECT_EQ(remove_any_file(path("full").c_str(), ORDINARY_REMOVE_OPTION), 0);
  // POSIX lets rmdir report a directory that is not empty with either of these values.
  EXPECT_TRUE(errno == ENOTEMPTY || errno == EEXIST) << errno;
  EXPECT_EQ(remove_any_file(path("full").c_str(), WANT_DIRECTORY_REMOVE_OPTION), -1);
  EXPECT_TRUE(exists("full/sub/g"));

  EXPECT_EQ(remove_any_file(path("empty").c_str(), WANT_DIRECTORY_REMOVE_OPTION), 1);
  EXPECT_FALSE(exists("empty"));

  EXPECT_EQ(remove_any_file(path("full").c_str(), RECURSIVE_REMOVE_OPTION), 1);
  EXPECT_FALSE(exists("full"));
}

// The contents go but the directory itself cannot be removed by the name ".", so the recursive
// call returns 0 although it has emptied it. The plain directory option gives -1.
TEST_F(RemoveAnyFile, RecursiveRemovalOfDotKeepsTheDirectory) {
  mkdirs("d/sub");
  file("d/sub/a");
  file("d/b");
  ASSERT_EQ(chdir(path("d").c_str()), 0);
  EXPECT_EQ(remove_any_file(".", RECURSIVE_REMOVE_OPTION), 0);
  EXPECT_EQ(remove_any_file(".", WANT_DIRECTORY_REMOVE_OPTION), -1);
  EXPECT_TRUE(exists("d"));
  EXPECT_EQ(savedir(path("d").c_str()), std::string(1, '\0'));
}

TEST_F(RemoveAnyFile, WalksByDescriptorBeyondTheLongestPath) {
  // Deeper than any name the system takes whole: only a walk that holds
  // each directory open can remove it.
  const std::string component(200, 'n');
  mkdirs("deep");
  int fd = open(path("deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Each level adds 201 characters with its slash. With a PATH_MAX of 4096 the loop runs for
  // depths 0 to 20 and makes 21 levels, 4221 characters in all.
  for (int depth = 0; depth * (component.size() + 1) <= PATH_MAX; depth++) {
    // Created and opened relative to the parent's descriptor, since the system would refuse the
    // whole name as too long.
    ASSERT_EQ(mkdirat(fd, component.c_str(), 0700), 0);
    int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    // The parent is closed once its child is open, so the loop holds one descriptor at a time
    // however deep it gets.
    close(fd);
    fd = next;
  }
  int f = openat(fd, "leaf", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(f, 0);
  close(f);
  close(fd);
  EXPECT_EQ(remove_any_file(path("deep").c_str(), RECURSIVE_REMOVE_OPTION), 1);
  EXPECT_FALSE(exists("deep"));
}

TEST_F(RemoveAnyFile, DirectorySwappedForALinkIsNotFollowed) {
  // The walk holds the directory it started on; a link put at its name
  // to another directory leads nowhere.
  mkdirs("d/sub");
  // The directory is opened as "d" and then renamed to "moved", and a link to "victim" takes its
  // old name. Inside it, "sub" is likewise replaced by a link to victim/keep. Emptying through the
  // descriptor has to clear "moved", removing that inner link itself, and touch neither "victim"
  // nor the new "d".
  file("d/sub/a");
  file("d/b");
  mkdirs("victim/keep");
  file("victim/keep/c");
  int fd = open(path("d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rename(path("d").c_str(), path("moved").c_str()), 0);
  ASSERT_EQ(symlink("victim", path("d").c_str()), 0);
  ASSERT_EQ(rename(path("moved/sub").c_str(), path("moved/sub2").c_str()), 0);
  ASSERT_EQ(symlink("../victim/keep", path("moved/sub").c_str()), 0);
  EXPECT_TRUE(remove_directory_contents(fd));
  EXPECT_EQ(savedir(path("moved").c_str()), std::string(1, '\0'));
  EXPECT_TRUE(exists("victim/keep/c"));
  EXPECT_TRUE(exists("d"));

  // By name, a link in the tree is removed as a link.
  mkdirs("t/s");
  file("t/s/x");
  ASSERT_EQ(symlink("../victim", path("t/s/l").c_str()), 0);
  EXPECT_EQ(remove_any_file(path("t").c_str(), RECURSIVE_REMOVE_OPTION), 1);
  EXPECT_FALSE(exists("t"));
  EXPECT_TRUE(exists("victim/keep/c"));
}

// Runs f in a child process as an ordinary user (when we are root) and
// returns its exit status; permission bits only stop ordinary users.
template <class F>
int as_ordinary_user(F f) {
  // Giving up root cannot be undone, so it happens in a child process and the test runner keeps
  // its rights.
  return run_in_child([&] {
    // The group has to change first: once the user is no longer root, setgid would be refused. A
    // status of 100 means the change failed, so f should not return it for anything else.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 100;
    return f();
  });
}

// A normal return passes its value on and an exception gives a fixed status. A fatal error exits
// with 2, and death by a signal gives 128 plus its number, as in a shell.
TEST(RunInChild, EveryPathOfTheChildEnds) {
  // Were the child to return into the runner, it would run the rest of the
  // suite a second time and this test would report twice.
  EXPECT_EQ(run_in_child([] { return 7; }), 7);
  EXPECT_EQ(run_in_child([]() -> int { throw std::runtime_error("x"); }), child_threw_status);
  EXPECT_EQ(run_in_child([]() -> int {
              // Keeps the expected fatal message out of the test output.
              CaptureStderr();
              paxfatal(0, "gone");
            }),
            2);
  EXPECT_EQ(run_in_child([]() -> int { std::abort(); }), 128 + SIGABRT);
}

// The directory "locked" can be read but not changed, so removing its file fails with EACCES and
// the directories above it have to stay. Whether a and b are gone by then depends on the order of
// the entries, so that is not checked.
TEST_F(RemoveAnyFile, RecursiveRemovalStopsAtTheFirstFailure) {
  // mkdtemp makes the directory for its owner alone; the ordinary user in the child has to be able
  // to create files in it.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  std::string top = path("t");
  // A failed check in the child would not be counted by the parent, so each step has its own
  // status: 1 for the setup, 2 for the result, 3 for errno and 4 for files that are missing.
  int status = as_ordinary_user([&] {
    std::filesystem::create_directories(top + "/locked");
    for (const char* n : {"/a", "/b", "/locked/x"}) {
      FILE* f = fopen((top + n).c_str(), "w");
      if (!f) return 1;
      fclose(f);
    }
    chmod((top + "/locked").c_str(), 0500);
    errno = 0;
    int r = remove_any_file(top.c_str(), RECURSIVE_REMOVE_OPTION);
    // Saved at once, because the lstat and chmod calls below can change errno.
    int e = errno;
    struct stat st;
    bool kept = lstat((top + "/locked/x").c_str(), &st) == 0 && lstat(top.c_str(), &st) == 0;
    // Opened up again so that the tree can be removed afterwards.
    chmod((top + "/locked").c_str(), 0700);
    if (r != 0) return 2;
    if (e != EACCES) return 3;
    if (!kept) return 4;
    return 0;
  });
  if (status == 100) GTEST_SKIP() << "cannot become an ordinary user";
  EXPECT_EQ(status, 0);
}

using Backups = Scratch;

// Points the listing stream at a temporary file and gives back what was
// written to it.
struct ListingCapture {
  ListingCapture() : saved(stdlis), f(tmpfile()) { set_listing_stream(f); }
  // The old stream is put back before the file is closed, so stdlis never points to a closed file.
  ~ListingCapture() {
    set_listing_stream(saved);
    fclose(f);
  }
  // Flushes, goes back to the start and reads at most 4096 bytes, which is ample for a few lines.
  std::string text() {
    fflush(f);
    rewind(f);
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf, f);
    return std::string(buf, n);
  }
  FILE* saved;
  FILE* f;
};

// The backup renames "f" to "f.~1~", and undoing it renames it back over the new "f", whose text
// is lost. Both steps are listed because verbose_option is set.
TEST_F(Backups, MoveAsideAndBackVerbosely) {
  file("f", "old");
  backup_type = numbered_backups;
  verbose_option = 1;
  ListingCapture listing;
  EXPECT_TRUE(maybe_backup_file(path("f").c_str(), false));
  EXPECT_FALSE(exists("f"));
  EXPECT_EQ(contents("f.~1~"), "old");
  file("f", "new");
  errno = EIO;  // the caller's failure survives the undoing
  undo_last_backup();
  // An undo usually follows a failed operation whose errno has still to be reported, so it may not
  // overwrite it.
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(contents("f"), "old");
  EXPECT_FALSE(exists("f.~1~"));
  EXPECT_EQ(listing.text(), "Renaming `" + path("f") + "' to `" + path("f.~1~") + "'\n" +
                                "Renaming `" + path("f.~1~") + "' back to `" + path("f") + "'\n");
  // Undone once only.
  undo_last_backup();
  EXPECT_EQ(contents("f"), "old");
  EXPECT_EQ(exit_status, 0);
}

// True means that the caller may go on, and that includes a missing file or a directory, which is
// left where it is. The second argument marks the name as an archive, for which remote names and
// devices are left alone.
TEST_F(Backups, NothingToBackUp) {
  mkdirs("d");
  backup_type = simple_backups;
  EXPECT_TRUE(maybe_backup_file(path("nosuch").c_str(), false));
  EXPECT_TRUE(maybe_backup_file(path("d").c_str(), false));
  EXPECT_TRUE(exists("d"));
  EXPECT_FALSE(exists("d~"));
  undo_last_backup();  // nothing was moved, nothing comes back
  EXPECT_TRUE(exists("d"));
  // A remote archive is left to its host.
  EXPECT_TRUE(maybe_backup_file("host:archive", true));
  EXPECT_TRUE(maybe_backup_file("/dev/null", true));  // nor is a device
  EXPECT_EQ(access("/dev/null", F_OK), 0);
  EXPECT_EQ(exit_status, 0);
}

// The backup name is taken by a directory that is not empty, so the rename fails with EISDIR. For
// "f/x" even the stat fails, because "f" is a file. errno has to hold the cause after the message
// has been printed.
TEST_F(Backups, FailuresAreReportedAndKeepTheCause) {
  file("f", "old");
  mkdirs("f~/occupied");
  backup_type = simple_backups;
  CaptureStderr();
  errno = 0;
  EXPECT_FALSE(maybe_backup_file(path("f").c_str(), false));
  int e = errno;
  EXPECT_FALSE(maybe_backup_file(path("f/x").c_str(), false));
  int e2 = errno;
  std::string err = GetCapturedStderr();
  EXPECT_EQ(e, EISDIR);
  EXPECT_EQ(e2, ENOTDIR);
  EXPECT_EQ(err, "pelk: " + path("f") + ": Cannot rename to `" + path("f~") +
                     "': Is a directory\n" + "pelk: " + path("f/x") +
                     ": Cannot stat: Not a directory\n");
  EXPECT_EQ(exit_status, 2);
  // The failed backup moved nothing, so there is nothing to undo and both files stay as they were.
  undo_last_backup();
  EXPECT_EQ(contents("f"), "old");
  EXPECT_TRUE(exists("f~/occupied"));
}

using DeferredUnlinks = Scratch;

// An entry notes the count of written records when it is queued, and queueing another one later
// removes those queued at a lower count. Names queued at 5 therefore stay until the count is 6.
TEST_F(DeferredUnlinks, RemovedOnceALaterRecordIsWritten) {
  mkdirs("d");
  file("d/x");
  file("a");
  file("b");
  file("c");
  ASSERT_EQ(chdir(dir.c_str()), 0);  // queued names are made absolute at once
  set_archive_stats({.records_written = 5});
  // The directory is queued ahead of its own file, so on the first pass it is still full when its
  // turn comes and has to be kept for a later one.
  queue_deferred_unlink("d", true);
  queue_deferred_unlink("d/x", false);
  queue_deferred_unlink("a", false);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_TRUE(exists("a"));
  EXPECT_TRUE(exists("d/x"));

  set_archive_stats({.records_written = 6});
  queue_deferred_unlink(path("b").c_str(), false);
  // The directory was still full when its turn came; it waits.
  EXPECT_FALSE(exists("a"));
  EXPECT_FALSE(exists("d/x"));
  EXPECT_TRUE(exists("d"));
  EXPECT_TRUE(exists("b"));

  file("d/late");
  queue_deferred_unlink(path("c").c_str(), false);  // same record: nothing is due
  EXPECT_TRUE(exists("b"));

  CaptureStderr();
  // The final call removes whatever is left, whatever its count. The late file keeps "d" from
  // being removed, and now that is reported as an error.
  finish_deferred_unlinks();
  EXPECT_EQ(GetCapturedStderr(),
            "pelk: " + path("d") + ": Cannot rmdir: Directory not empty\n");
  EXPECT_EQ(exit_status, 2);
  EXPECT_FALSE(exists("b"));
  EXPECT_FALSE(exists("c"));
  EXPECT_TRUE(exists("d/late"));

  // Entries gone meanwhile are no error.
  std::filesystem::remove_all(path("d"));
  exit_status = 0;
  queue_deferred_unlink(path("d").c_str(), true);
  queue_deferred_unlink(path("gone").c_str(), false);
  CaptureStderr();
  finish_deferred_unlinks();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(exit_status, 0);
}

// Making a queued name absolute may resolve the directory part but not the last one. Resolving
// "link" as a whole would delete real/target instead of the link.
TEST_F(DeferredUnlinks, SymbolicLinksAreRemovedNotTheirTargets) {
  mkdirs("real");
  file("real/target", "keep");
  ASSERT_EQ(symlink("real/target", path("link").c_str()), 0);
  ASSERT_EQ(symlink("real", path("dirlink").c_str()), 0);
  file("real/through");
  ASSERT_EQ(chdir(dir.c_str()), 0);
  queue_deferred_unlink("link", false);
  // A link in the directory part leads to the file it names.
  queue_deferred_unlink("dirlink/through", false);
  ASSERT_EQ(chdir("/"), 0);
  finish_deferred_unlinks();
  struct stat st;
  EXPECT_NE(lstat(path("link").c_str(), &st), 0);
  EXPECT_EQ(contents("real/target"), "keep");
  EXPECT_FALSE(exists("real/through"));
  EXPECT_EQ(exit_status, 0);
}

using Diag = Scratch;

// Each function is called twice with the same errno. With the option off the message is an error
// and exit_status becomes 2; with it on the same text is marked as a warning and the status stays
// 0.
TEST_F(Diag, WarningsUnderIgnoreFailedRead) {
  const struct {
    void (*fn)();
    const char* error;
    const char* warning;
  } cases[] = {
      {[] { open_diag("f"); }, "pelk: f: Cannot open: No such file or directory\n",
       "pelk: f: Warning: Cannot open: No such file or directory\n"},
      {[] { close_diag("f"); }, "pelk: f: Cannot close: No such file or directory\n",
       "pelk: f: Warning: Cannot close: No such file or directory\n"},
      {[] { stat_diag("f"); }, "pelk: f: Cannot stat: No such file or directory\n",
       "pelk: f: Warning: Cannot stat: No such file or directory\n"},
      {[] { readlink_diag("f"); }, "pelk: f: Cannot readlink: No such file or directory\n",
       "pelk: f: Warning: Cannot readlink: No such file or directory\n"},
      {[] { savedir_diag("f"); }, "pelk: f: Cannot savedir: No such file or directory\n",
       "pelk: f: Warning: Cannot savedir: No such file or directory\n"},
      {[] { read_diag_details("f", 10, 1); },
       "pelk: f: Read error at byte 10, while reading 1 byte: No such file or directory\n",
       "pelk: f: Warning: Read error at byte 10, while reading 1 byte: No such file or directory\n"},
      {[] { seek_diag_details("f", 7); }, "pelk: f: Cannot seek to 7: No such file or directory\n",
       "pelk: f: Warning: Cannot seek to 7: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    for (bool ignore : {false, true}) {
      ignore_failed_read_option = ignore;
      exit_status = 0;
      CaptureStderr();
      // Set right before the call, since starting the capture may change errno and the message is
      // built from it.
      errno = ENOENT;
      c.fn();
      EXPECT_EQ(GetCapturedStderr(), ignore ? c.warning : c.error);
      EXPECT_EQ(exit_status, ignore ? 0 : 2) << c.error;
    }
  }
}

// A file that vanishes below the top level gives a warning and status 1, and the status changes
// even when the warning is turned off. For a name given at the top level, or an error other than
// ENOENT, the function passed in is called instead.
TEST_F(Diag, VanishedFilesCountAsChanges) {
  // Static, so that the lambda can count without a capture; one with a capture would not convert
  // to a plain function pointer.
  static int diagfn_calls;
  diagfn_calls = 0;
  auto diagfn = [](const char*) { diagfn_calls++; };
  const struct {
    bool dir;
    bool top_level;
    int errnum;
    int warnings;
    const char* text;
    int status;
    int calls;
  } cases[] = {
      {false, false, ENOENT, WARN_ALL, "pelk: a\\:b: File removed before we read it\n", 1, 0},
      {true, false, ENOENT, WARN_ALL, "pelk: a\\:b: Directory removed before we read it\n", 1, 0},
      {false, false, ENOENT, WARN_ALL & ~WARN_FILE_REMOVED, "", 1, 0},
      {false, true, ENOENT, WARN_ALL, "", 0, 1},
      {true, false, EACCES, WARN_ALL, "", 0, 1},
  };
  for (const auto& c : cases) {
    warning_option = c.warnings;
    exit_status = 0;
    diagfn_calls = 0;
    CaptureStderr();
    errno = c.errnum;
    (c.dir ? dir_removed_diag : file_removed_diag)("a:b", c.top_level, diagfn);
    EXPECT_EQ(GetCapturedStderr(), c.text);
    EXPECT_EQ(exit_status, c.status);
    EXPECT_EQ(diagfn_calls, c.calls);
  }
}

// The first call has an open descriptor, so the name is not needed; the second passes -1 and has
// to go by the name. times[0] is the access time and times[1] the modification time.
TEST_F(Scratch, SetFileAtimeOnDescriptorAndName) {
  file("f");
  struct timespec times[2] = {{1000, 500}, {2000, 0}};
  int fd = open(path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(set_file_atime(fd, "unused", times), 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  times[0].tv_sec = 3000;
  EXPECT_EQ(set_file_atime(-1, path("f").c_str(), times), 0);
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 3000);
}

// The prefix and its slash stay in the buffer and each name replaces the last one. The 300
// characters make the buffer grow, and the short name after them shows that the prefix survived
// and nothing is left of the long one. A prefix that ends in a slash gets no second one.
TEST(NameBuffer, PrefixIsKeptAcrossNames) {
  namebuf nb = namebuf_create("dir");
  EXPECT_STREQ(namebuf_name(&nb, "a"), "dir/a");
  EXPECT_STREQ(namebuf_name(&nb, std::string(300, 'b').c_str()), ("dir/" + std::string(300, 'b')).c_str());
  EXPECT_STREQ(namebuf_name(&nb, "c"), "dir/c");
  namebuf_free(&nb);
  namebuf slash = namebuf_create("/");
  EXPECT_STREQ(namebuf_name(&slash, "x"), "/x");
}

// raw owns the memory and the returned pointer is the first page boundary in it, so raw has to
// outlive its use. With pages of 4096 bytes, a block starting 16 bytes past a boundary moves the
// pointer on by 4080.
TEST(PageAlignedAlloc, AlignedInsideTheRawBlock) {
  std::unique_ptr<char[]> raw;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* p = page_aligned_alloc(&raw, 3 * 512);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
  EXPECT_GE(p, raw.get());
  // The shift is at most one page, so a block of the wanted size plus a page always has room for
  // the aligned part.
  EXPECT_LE(p + 3 * 512, raw.get() + 3 * 512 + page);
}

}  // namespace
