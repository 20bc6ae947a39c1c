#include "dirwalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A scratch directory that is the working directory while a test runs.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dirwalk-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    start = buf;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    working_directory_changes++;
    walk_follow_links();
  }
  void TearDown() override {
    walk_follow_links();
    ASSERT_EQ(chdir(start.c_str()), 0);
    working_directory_changes++;
    // Deeper than a path may be: removed by descriptor.
    remove_at(AT_FDCWD, dir.c_str());
  }
  static void remove_at(int at, const char* name) {
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
      unlinkat(at, name, 0);
      return;
    }
    DIR* d = fdopendir(fd);
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") remove_at(fd, n.c_str());
    }
    closedir(d);
    unlinkat(at, name, AT_REMOVEDIR);
  }
  // Makes "d/d/.../d" with depth levels and returns its name.
  static std::string chain(int depth) {
    std::string name;
    int fd = AT_FDCWD;
    for (int i = 0; i < depth; i++) {
      EXPECT_EQ(mkdirat(fd, "d", 0755), 0);
      int sub = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      if (fd != AT_FDCWD) close(fd);
      fd = sub;
      name += i ? "/d" : "d";
    }
    if (fd != AT_FDCWD) close(fd);
    return name;
  }
  static int open_descriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      n++;
    }
    return n;
  }
  std::string dir;
  std::string start;
};

TEST_F(Walk, DeepNamesHoldABoundedNumberOfDescriptors) {
  std::string deep = chain(3000);
  int before = open_descriptors();
  struct stat st;
  ASSERT_EQ(walk_stat(deep.c_str(), &st, false), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  int held = open_descriptors() - before;
  EXPECT_LT(held, 100);
  // Back up the tree one level at a time, as a walk returning does, and
  // down again: every level is reached, through reopened ones too.
  for (size_t len = deep.size(); len > 1; len -= 2) {
    std::string up = deep.substr(0, len - 2);
    ASSERT_EQ(walk_stat(up.c_str(), &st, false), 0) << up.size();
  }
  ASSERT_EQ(walk_stat((deep + "/missing").c_str(), &st, false), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_LT(open_descriptors() - before, 100);
  walk_forget();
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Walk, AReopenedLevelMustBeTheSameDirectory) {
  std::string deep = chain(200);
  struct stat st;
  ASSERT_EQ(walk_stat(deep.c_str(), &st, false), 0);
  // Level 100 is not held; a directory of its own name takes its place.
  std::string level = deep.substr(0, 2 * 100 - 1);
  ASSERT_EQ(rename(level.c_str(), "aside"), 0);
  ASSERT_EQ(mkdir(level.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((level + "/d").c_str(), 0755), 0);
  std::string below = level + "/d/x";
  ASSERT_EQ(walk_stat(below.c_str(), &st, false), -1);
  EXPECT_EQ(errno, ENOENT);
  // Looked up afresh, the new directory is reached.
  walk_forget();
  ASSERT_EQ(walk_stat((level + "/d").c_str(), &st, false), 0);
}

TEST_F(Walk, OnlyOldLinksAreFollowed) {
  ASSERT_EQ(mkdir("real", 0755), 0);
  ASSERT_EQ(mkdir("real/sub", 0755), 0);
  ASSERT_EQ(symlink("real", "old"), 0);
  struct stat link_st;
  ASSERT_EQ(lstat("old", &link_st), 0);
  struct timespec after = link_st.st_ctim;
  after.tv_sec += 1;
  walk_old_links_before(after);
  struct stat st;
  EXPECT_EQ(walk_stat("old/sub", &st, false), 0);
  // A link made at the limit or since is not followed, nor one whose text
  // leads through it.
  walk_old_links_before(link_st.st_ctim);
  EXPECT_EQ(walk_stat("old/sub", &st, false), -1);
  EXPECT_EQ(errno, ENOTDIR);
  ASSERT_EQ(symlink("old/sub", "through"), 0);
  struct stat through_st;
  ASSERT_EQ(lstat("through", &through_st), 0);
  struct timespec later = through_st.st_ctim;
  later.tv_sec += 1;
  walk_old_links_before(later);
  EXPECT_EQ(walk_stat("through/x", &st, false), -1);
  EXPECT_EQ(errno, ENOENT);  // followed to real/sub, which has no x
  walk_old_links_before(link_st.st_ctim);
  EXPECT_EQ(walk_stat("through/x", &st, false), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // A name made of plain directories needs no link at all.
  EXPECT_EQ(walk_stat("real/sub", &st, false), 0);
  const char* base;
  EXPECT_EQ(walk_parent("file", &base), AT_FDCWD);
  EXPECT_STREQ(base, "file");
}

}  // namespace
