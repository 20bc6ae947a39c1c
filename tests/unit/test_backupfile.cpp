/*
 * Checks how a word for a backup type is turned into a kind, and how that kind, a suffix and the
 * files already present decide the name of a backup. The first tests look words up in the shared
 * tables backup_args and backup_types; the next let an argument and the environment compete in
 * xget_version; the last call find_backup_file_name on names in a real scratch directory. Two
 * fixtures put back the process-wide state the tests change, the VERSION_CONTROL variable and the
 * global simple_backup_suffix, so that no test depends on what ran before it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common.h"
#include "kuv/backupfile.h"

namespace {

// A prefix counts when all the words it begins agree on the kind: "ne" begins only "never", while
// "n" begins words of four kinds and is ambiguous. Case matters, so "T" is invalid although "t" is
// a word.
TEST(BackupArgmatch, ExactWordsPrefixesAndAmbiguity) {
  const struct {
    const char* word;
    int kind;  // or argmatch_invalid / argmatch_ambiguous
  } cases[] = {
      {"none", no_backups},           {"off", no_backups},
      {"simple", simple_backups},     {"never", simple_backups},
      {"existing", numbered_existing_backups}, {"nil", numbered_existing_backups},
      {"numbered", numbered_backups}, {"t", numbered_backups},
      {"nu", numbered_backups},       {"no", no_backups},
      {"ne", simple_backups},         {"ni", numbered_existing_backups},
      {"s", simple_backups},          {"e", numbered_existing_backups},
      {"o", no_backups},              {"n", argmatch_ambiguous},
      {"numberedx", argmatch_invalid}, {"x", argmatch_invalid},
      {"T", argmatch_invalid},
  };
  for (const auto& c : cases) {
    int i = argmatch(c.word, backup_args, backup_types);
    // A negative result is an error code and not an index, so it is compared as it is; only a real
    // index may go into backup_types.
    EXPECT_EQ(i < 0 ? i : backup_types[i], c.kind) << c.word;
  }
}

TEST(BackupArgmatch, ValidListGroupsWordsOfOneKind) {
  EXPECT_EQ(argmatch_valid(backup_args, backup_types),
            "Valid arguments are:\n"
            "  - `none', `off'\n"
            "  - `simple', `never'\n"
            "  - `existing', `nil'\n"
            "  - `numbered', `t'\n");
}

// Sets VERSION_CONTROL (or unsets it for nullptr) for one test.
class VersionControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may not survive the later
    // setenv calls.
    const char* v = getenv("VERSION_CONTROL");
    had = v != nullptr;
    if (v) saved = v;
  }
  void TearDown() override {
    // The flag tells an unset variable from one set to the empty string, which saved alone could
    // not.
    if (had)
      setenv("VERSION_CONTROL", saved.c_str(), 1);
    else
      unsetenv("VERSION_CONTROL");
  }
  static void set(const char* v) {
    if (v)
      setenv("VERSION_CONTROL", v, 1);
    else
      unsetenv("VERSION_CONTROL");
  }
  bool had = false;
  std::string saved;
};

// A null or empty argument leaves the choice to the environment, and an unset or empty variable
// gives numbered_existing_backups. A bad argument does not fall back: with "t" in the environment,
// "n" still fails, and context names the source that was used.
TEST_F(VersionControl, TheArgumentOverridesTheEnvironment) {
  const struct {
    const char* env;
    const char* arg;
    bool ok;
    backup_kind kind;
    int problem;
    const char* context;
  } cases[] = {
      {"t", nullptr, true, numbered_backups, 0, "$VERSION_CONTROL"},
      {"t", "", true, numbered_backups, 0, "$VERSION_CONTROL"},
      {"t", "simple", true, simple_backups, 0, "--backup"},
      {nullptr, nullptr, true, numbered_existing_backups, 0, "$VERSION_CONTROL"},
      {"", nullptr, true, numbered_existing_backups, 0, "$VERSION_CONTROL"},
      {"zz", nullptr, false, numbered_existing_backups, argmatch_invalid, "$VERSION_CONTROL"},
      {"t", "n", false, numbered_existing_backups, argmatch_ambiguous, "--backup"},
  };
  for (const auto& c : cases) {
    set(c.env);
    version_choice v;
    EXPECT_EQ(xget_version("--backup", c.arg, &v), c.ok) << (c.arg ? c.arg : "(null)");
    // These checks run for failed calls too, so xget_version must fill in kind, problem and
    // context even when it returns false.
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.problem, c.problem);
    EXPECT_STREQ(v.context, c.context);
  }
}

class BackupNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/backupfile-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    saved_suffix = simple_backup_suffix;
  }
  void TearDown() override {
    simple_backup_suffix = saved_suffix;
    std::filesystem::remove_all(dir);
  }
  void touch(const std::string& name) {
    int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
    // A failed assertion leaves only this helper; the calling test carries on with the failure
    // recorded.
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  std::string dir;
  const char* saved_suffix = nullptr;
};

// The new number is one above the highest present, compared as a number: 10, 9 and 2 give 11. The
// 30-digit row fits no 64-bit integer, so the count must work on digits. numbered_existing_backups
// numbers only if a numbered backup of f exists, and otherwise appends the suffix.
TEST_F(BackupNames, NumberedSimpleAndExisting) {
  const struct {
    std::vector<const char*> present;
    backup_kind type;
    const char* suffix;
    const char* expected;  // relative to the scratch directory
  } cases[] = {
      {{}, numbered_backups, "~", "f.~1~"},
      {{"f.~1~", "f.~2~"}, numbered_backups, "~", "f.~3~"},
      {{"f.~9~"}, numbered_backups, "~", "f.~10~"},
      {{"f.~10~", "f.~9~", "f.~2~"}, numbered_backups, "~", "f.~11~"},
      {{"f.~99~"}, numbered_backups, "~", "f.~100~"},
      {{"f.~123456789012345678901234567890~"}, numbered_backups, "~",
       "f.~123456789012345678901234567891~"},
      {{}, numbered_existing_backups, "~", "f~"},
      {{}, numbered_existing_backups, ".orig", "f.orig"},
      {{"f.~4~"}, numbered_existing_backups, "~", "f.~5~"},
      {{"f.~3~"}, simple_backups, ".bak", "f.bak"},
      // Not numbered backups of f.
      {{"f.~01~", "f.~1", "f.~1~x", "g.~5~", "ff.~7~", "f.~~", "f~"}, numbered_backups, "~", "f.~1~"},
      {{"f.~01~", "f.~1", "f.~1~x", "g.~5~"}, numbered_existing_backups, "~", "f~"},
  };
  for (const auto& c : cases) {
    // Each row needs an empty directory, or a file such as f.~2~ left by an earlier row would
    // raise the next number.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    for (const char* p : c.present) touch(p);
    simple_backup_suffix = c.suffix;
    EXPECT_EQ(find_backup_file_name((dir + "/f").c_str(), c.type, simple_backup_suffix), dir + "/" + c.expected)
        << c.expected;
  }
}

TEST_F(BackupNames, BareNamesLookInTheWorkingDirectory) {
  touch("f.~6~");
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::string name = find_backup_file_name("f", numbered_backups, simple_backup_suffix);
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked and before TearDown deletes the scratch directory.
  ASSERT_EQ(chdir(buf), 0);
  EXPECT_EQ(name, "f.~7~");
}

TEST_F(BackupNames, NamesBeyondTheDirectoryLimitAreCut) {
  long limit = pathconf(dir.c_str(), _PC_NAME_MAX);
  // The lengths in the table are worked out for a limit of 255: 251 letters plus the four of
  // ".~1~" just fit, 252 do not.
  if (limit != 255) GTEST_SKIP() << "scratch file system allows " << limit;
  const struct {
    std::string base;
    backup_kind type;
    std::string expected;
  } cases[] = {
      // Fits with its suffix: unchanged.
      {std::string(251, 'a'), numbered_backups, std::string(251, 'a') + ".~1~"},
      {std::string(254, 'a'), simple_backups, std::string(254, 'a') + "~"},
      // Too long: the name itself, cut to 254, and "~".
      {std::string(252, 'a'), numbered_backups, std::string(252, 'a') + "~"},
      {std::string(255, 'a'), simple_backups, std::string(254, 'a') + "~"},
      {std::string(255, 'a'), numbered_existing_backups, std::string(254, 'a') + "~"},
      // Cutting must not give the file's own name back.
      {std::string(254, 'a') + "~", simple_backups, std::string(253, 'a') + "~"},
  };
  // No files are created here, so numbering starts at 1 and numbered_existing_backups acts like a
  // simple backup.
  for (const auto& c : cases) {
    EXPECT_EQ(find_backup_file_name((dir + "/" + c.base).c_str(), c.type, simple_backup_suffix), dir + "/" + c.expected)
        << c.base.size() << " " << c.type;
  }
}

}  // namespace
