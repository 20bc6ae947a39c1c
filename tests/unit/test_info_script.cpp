// The info script: its environment, the next volume's name it may write on
// the descriptor it is given, and how its exit decides the result.
#include <gtest/gtest.h>

#include <string>

#include "common.h"
#include "system.h"

namespace {

struct info_case {
  const char* script;
  int result;
  const char* name_after;
};

int run_script(const char* script, std::string& name, int volume) {
  const char* saved = info_script_option;
  info_script_option = script;
  int r = sys_exec_info_script(name, volume);
  info_script_option = saved;
  return r;
}

TEST(InfoScript, ExitAndNameTable) {
  const info_case cases[] = {
      {"echo next.vol >&$PELK_FD", 0, "next.vol"},
      {"printf 'two\\nlines\\n' >&$PELK_FD", 0, "two"},  // only the first line counts
      {"printf 'no-newline' >&$PELK_FD", 0, "no-newline"},
      {"true", 0, "old.vol"},                          // nothing written: the name stays
      {"echo other >&$PELK_FD; exit 1", 1, "old.vol"},  // a failing script names nothing
      {"exit 7", 7, "old.vol"},
      {"echo x >&$PELK_FD; kill -9 $$", -1, "old.vol"},
      // Far more than a pipe holds must not block the script or us.
      {"i=0; while [ $i -lt 20000 ]; do echo line$i; i=$((i+1)); done >&$PELK_FD", 0, "line0"},
  };
  for (const info_case& c : cases) {
    std::string name = "old.vol";
    EXPECT_EQ(run_script(c.script, name, 2), c.result) << c.script;
    EXPECT_EQ(name, c.name_after) << c.script;
  }
}

TEST(InfoScript, Environment) {
  int saved_sub = subcommand_option;
  int saved_bf = blocking_factor;
  subcommand_option = CREATE_SUBCOMMAND;
  blocking_factor = 7;
  std::string name = "arch.vol";
  int r = run_script(
      "echo \"$PELK_VERSION|$PELK_ARCHIVE|$PELK_VOLUME|$PELK_BLOCKING_FACTOR|$PELK_SUBCOMMAND|"
      "${PELK_FORMAT:+set}|${PELK_FILENAME-unset}|${PELK_CHECKPOINT-unset}\" >&$PELK_FD",
      name, 3);
  subcommand_option = saved_sub;
  blocking_factor = saved_bf;
  EXPECT_EQ(r, 0);
  EXPECT_EQ(name, std::string("1.23|arch.vol|3|7|") + subcommand_string(CREATE_SUBCOMMAND) +
                      "|set|unset|unset");
}

}  // namespace
