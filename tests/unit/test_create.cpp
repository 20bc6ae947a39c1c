/*
 * Checks that a name ends in one slash, when a file counts as a cache directory tag, and which
 * registered tag a directory is found to hold. The tag tests work on real files in a temporary
 * directory. Their fixture empties the global tag list first and puts it back afterwards, so a
 * test registers its tags, writes files, then asks.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "create.h"
#include "names.h"

namespace {

TEST(EnsureSlash, Table) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"d", "d/"}, {"d/", "d/"}, {"d///", "d/"}, {"a/b//", "a/b/"}, {"/", "/"}, {"///", "/"}, {".", "./"},
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    ensure_slash(&name);
    EXPECT_EQ(name, c.expected) << c.name;
  }
}

class TagDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the buffer must be writable and is copied to
    // dir only afterwards.
    std::string tmpl = testing::TempDir() + "pelk-create-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    saved_tags = exclusion_tags;
    exclusion_tags.clear();
  }
  void TearDown() override {
    exclusion_tags = saved_tags;
    std::filesystem::remove_all(dir);
  }
  std::string put(const std::string& name, const std::string& data) {
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the data is on file before the
    // path is used; an existing file is overwritten.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string dir;
  std::vector<exclusion_tag> saved_tags;
};

const std::string signature = "Signature: 8a477f597d28d172789f06886806bc55";

// The signature has 43 characters, so the 42-character prefix is one short.
TEST_F(TagDir, CacheDirectorySignature) {
  const struct {
    std::string data;
    bool expected;
  } cases[] = {
      {signature, true},
      {signature + "\n# a comment\n", true},
      {signature.substr(0, 42), false},
      {"signature: 8a477f597d28d172789f06886806bc55", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cachedir_file_p(put("tag", c.data).c_str()), c.expected) << c.data;
  EXPECT_FALSE(cachedir_file_p((dir + "/none").c_str()));
  // A plain open of a FIFO for reading waits for a writer, and there is none here.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(cachedir_file_p((dir + "/fifo").c_str()));
}

TEST_F(TagDir, LatestTagFirstAndPredicate) {
  // Order matters: with A and B both present, B wins because it was added later.
  exclusion_tags.push_back({"A", exclusion_tag_under, false});
  exclusion_tags.push_back({"CACHEDIR.TAG", exclusion_tag_all, true});
  exclusion_tags.push_back({"B", exclusion_tag_contents, false});
  EXPECT_EQ(check_exclusion_tags(dir.c_str()), nullptr);

  put("A", "");
  put("B", "");
  const exclusion_tag* tag = check_exclusion_tags((dir + "/").c_str());
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->name, "B");

  // A tag file without the signature does not count; one with it does.
  std::filesystem::remove(dir + "/B");
  put("CACHEDIR.TAG", "not a signature");
  tag = check_exclusion_tags(dir.c_str());
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->name, "A");
  put("CACHEDIR.TAG", signature);
  tag = check_exclusion_tags(dir.c_str());
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->kind, exclusion_tag_all);
}

}  // namespace
