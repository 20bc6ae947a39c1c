/*
 * Checks which archive names count as remote: a colon is needed, with text before it and no slash
 * ahead of it, and force_local_option turns the rule off.
 */
#include <gtest/gtest.h>

#include "archive_device.h"
#include "common.h"

namespace {

TEST(RemoteArchiveName, HostBeforeTheFirstColonWithNoSlash) {
  struct {
    const char* name;
    bool remote;
  } cases[] = {
      {"host:/dev/tape", true}, {"user@host:file", true}, {"@host:file", true}, {"host:", true},
      {"/dir/host:x", false},   {"./host:x", false},      {":x", false},        {"plain", false},
      {"a/b:c:d", false},       {"h:a/b:c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remote_archive_name_p(c.name), c.remote);
  }
}

TEST(RemoteArchiveName, ForceLocalMakesEveryNameLocal) {
  // The flag is global; left true, it would leak into later tests.
  force_local_option = true;
  EXPECT_FALSE(remote_archive_name_p("host:/dev/tape"));
  force_local_option = false;
}

}  // namespace
