// Volume labels: the volume suffix and the matching rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common.h"
#include "listing.h"
#include "volume.h"

namespace {

TEST(VolumeLabel, DropSuffixTable) {
  const struct {
    const char* label;
    const char* base;  // null: no suffix
  } cases[] = {
      {"ARCH Volume 3", "ARCH"},
      {"ARCH Volume 12", "ARCH"},
      {"A B Volume 1", "A B"},
      {"ARCH Volume ", "ARCH"},  // the digits may be absent
      {" Volume 1", nullptr},    // nothing before the suffix
      {"ARCH Volume 1x", nullptr},
      {"ARCH volume 1", nullptr},
      {"ARCHVolume 1", nullptr},
      {"Volume 1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got = drop_volume_label_suffix(c.label);
    if (c.base) {
      ASSERT_TRUE(got.has_value()) << c.label;
      EXPECT_EQ(*got, c.base) << c.label;
    } else {
      EXPECT_FALSE(got.has_value()) << c.label;
    }
  }
}

TEST(VolumeLabel, PatternTable) {
  const struct {
    const char* pattern;  // --label
    const char* label;    // on the volume
    bool multi_volume;
    bool matches;
  } cases[] = {
      {"ARCH", "ARCH", false, true},
      {"ARCH", "ARCH Volume 3", false, false},
      {"ARCH", "ARCH Volume 3", true, true},
      {"AR*", "ARCH Volume 3", false, true},  // the pattern itself covers the suffix
      {"ABC", "A* Volume 2", true, true},     // the label's stem is the pattern then
      {"XYZ", "A* Volume 2", true, false},
      {"ARCH", "ARCHIVE", true, false},       // no suffix, no second chance
      {"ARCH Volume 1", "ARCH", true, false},
  };
  const char* saved_label = volume_label_option;
  bool saved_mv = multi_volume_option;
  for (const auto& c : cases) {
    volume_label_option = c.pattern;
    multi_volume_option = c.multi_volume;
    EXPECT_EQ(check_label_pattern(c.label), c.matches) << c.pattern << " / " << c.label;
  }
  volume_label_option = saved_label;
  multi_volume_option = saved_mv;
}

}  // namespace
