// The name in use among the volumes' names: moving through the -f names
// and replacing one, with the command line's list left as it was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.h"
#include "volume_names.h"

namespace {

struct VolumeNames : testing::Test {
  // The list and its count are separate globals and must be set together. The reset comes last so
  // that the names in use start again from the new list.
  void SetUp() override {
    archive_name_array = {"a", "b", "c"};
    archive_names = 3;
    reset_archive_names();
  }
  void TearDown() override {
    archive_name_array.clear();
    archive_names = 0;
    reset_archive_names();
  }
};

TEST_F(VolumeNames, NextWrapsToTheFirstOnceAllAreUsed) {
  EXPECT_STREQ(current_archive_name(), "a");
  // The result tells whether the move wrapped: a to b and b to c give false, c back to a gives
  // true.
  EXPECT_FALSE(next_archive_name());
  EXPECT_FALSE(next_archive_name());
  EXPECT_STREQ(current_archive_name(), "c");
  EXPECT_EQ(current_archive_index(), 2u);
  EXPECT_TRUE(next_archive_name());
  EXPECT_STREQ(current_archive_name(), "a");
  EXPECT_EQ(current_archive_index(), 0u);
}

TEST_F(VolumeNames, ARenameStaysForTheRunAndLeavesTheGivenList) {
  next_archive_name();
  rename_current_archive("new-b");
  EXPECT_STREQ(current_archive_name(), "new-b");
  next_archive_name();
  next_archive_name();
  EXPECT_STREQ(current_archive_name(), "a");
  // The second pass must reach the new name, since the rename is kept by position and not just for
  // the current volume.
  next_archive_name();
  EXPECT_STREQ(current_archive_name(), "new-b");
  EXPECT_EQ(archive_names_in_use(), (std::vector<std::string>{"a", "new-b", "c"}));
  EXPECT_EQ(archive_name_array, (std::vector<std::string>{"a", "b", "c"}));
  // A reset drops the rename and returns to the first name.
  reset_archive_names();
  EXPECT_STREQ(current_archive_name(), "a");
  EXPECT_EQ(archive_names_in_use(), archive_name_array);
}

TEST_F(VolumeNames, NoNameGivenReadsAsStandardInput) {
  archive_name_array.clear();
  archive_names = 0;
  EXPECT_STREQ(current_archive_name(), "-");
  // With no names, the very first move already counts as a wrap.
  EXPECT_TRUE(next_archive_name());
  EXPECT_STREQ(current_archive_name(), "-");
}

}  // namespace
