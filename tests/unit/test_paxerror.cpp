/*
 * Checks the diagnostic functions by the exact text they print to stderr and by the exit status
 * they leave. Tables pair a call with its expected message and status, and report() runs such a
 * call under a chosen errno and collects both. Calls that end the process run as death tests in a
 * child process, so what they change there does not reach the other tests. The functions read or
 * change process-wide globals, so the fixture puts the ones listed in it into a known state around
 * each test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "kuv/progname.h"
#include "kuv/quotearg.h"
#include "paxerror.h"
#include "warning.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected messages begin with this name, so it has to be set before a diagnostic is
    // printed.
    set_program_name("pelk");
    set_quoting_style(nullptr, escape_quoting_style);
    exit_status = 0;
    warning_option = WARN_ALL;
  }
  void TearDown() override {
    exit_status = 0;
    warning_option = WARN_ALL;
  }
};

// Runs f with errno set to e; returns what it printed and the exit status
// it left.
template <class F>
std::pair<std::string, int> report(F f, int e = ENOENT) {
  // The status only rises, so a 2 left by an earlier call would hide that a warning leaves it at
  // 0.
  exit_status = 0;
  CaptureStderr();
  // Starting the capture does file work that may change errno, so errno is set after it and
  // directly before the call.
  errno = e;
  f();
  std::string text = GetCapturedStderr();
  int status = exit_status;
  exit_status = 0;
  return {text, status};
}

// The name a:b plus a newline must come out as a\:b\n, with the colon escaped as well as the
// newline, so that the colon after the name stays the separator. The error variants leave status
// 2; the warn variants add "Warning: " and leave 0.
TEST_F(Diagnostics, FamiliesQuoteTheNameAndAddTheSystemText) {
  const struct {
    void (*fn)(const char*);
    const char* text;
    int status;
  } cases[] = {
      {open_error, "pelk: a\\:b\\n: Cannot open: No such file or directory\n", 2},
      {open_warn, "pelk: a\\:b\\n: Warning: Cannot open: No such file or directory\n", 0},
      {close_error, "pelk: a\\:b\\n: Cannot close: No such file or directory\n", 2},
      {stat_warn, "pelk: a\\:b\\n: Warning: Cannot stat: No such file or directory\n", 0},
      {readlink_error, "pelk: a\\:b\\n: Cannot readlink: No such file or directory\n", 2},
      {savedir_warn, "pelk: a\\:b\\n: Warning: Cannot savedir: No such file or directory\n", 0},
      {truncate_error, "pelk: a\\:b\\n: Cannot truncate: No such file or directory\n", 2},
      {utime_error, "pelk: a\\:b\\n: Cannot utime: No such file or directory\n", 2},
      {waitpid_error, "pelk: a\\:b\\n: Cannot waitpid: No such file or directory\n", 2},
  };
  for (const auto& c : cases) {
    auto [text, status] = report([&] { c.fn("a:b\n"); });
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(status, c.status) << c.text;
  }
}

// Mode 04751 prints as rwsr-x--x because the set-user-ID bit turns the owner's x into s. A write
// of 0 bytes reads "Cannot write" with the name escaped, while a partial write gives both counts
// and the name as it is. The noun follows the requested size, so 1 of 1 is "byte" and 3 of 10 is
// "bytes". 999999 is no known errno value and gets the fallback text.
TEST_F(Diagnostics, FunctionsWithDetails) {
  const struct {
    std::function<void()> fn;
    const char* text;
    int status;
  } cases[] = {
      {[] { chmod_error_details("f", 04751); }, "pelk: f: Cannot change mode to rwsr-x--x: No such file or directory\n", 2},
      {[] { chown_error_details("f", 10, 20); }, "pelk: f: Cannot change ownership to uid 10, gid 20: No such file or directory\n", 2},
      {[] { link_error("t'x", "n:m"); }, "pelk: n\\:m: Cannot hard link to `t\\'x': No such file or directory\n", 2},
      {[] { symlink_error("t", "n"); }, "pelk: n: Cannot create symlink to `t': No such file or directory\n", 2},
      {[] { read_error_details("f", 1024, 512); }, "pelk: f: Read error at byte 1024, while reading 512 bytes: No such file or directory\n", 2},
      {[] { read_warn_details("f", 0, 1); }, "pelk: f: Warning: Read error at byte 0, while reading 1 byte: No such file or directory\n", 0},
      {[] { seek_error_details("f", 99); }, "pelk: f: Cannot seek to 99: No such file or directory\n", 2},
      {[] { seek_warn_details("f", 99); }, "pelk: f: Warning: Cannot seek to 99: No such file or directory\n", 0},
      {[] { write_error_details("a:b", 0, 10); }, "pelk: a\\:b: Cannot write: No such file or directory\n", 2},
      {[] { write_error_details("a:b", 3, 10); }, "pelk: a:b: Wrote only 3 of 10 bytes: No such file or directory\n", 2},
      {[] { write_error_details("f", 1, 1); }, "pelk: f: Wrote only 1 of 1 byte: No such file or directory\n", 2},
      {[] { paxerror(999999, "x"); }, "pelk: x: Unknown system error\n", 2},
      {[] { call_arg_warn("fork", "child process"); }, "pelk: child process: Warning: Cannot fork: No such file or directory\n", 0},
  };
  for (const auto& c : cases) {
    auto [text, status] = report(c.fn);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(status, c.status) << c.text;
  }
}

TEST_F(Diagnostics, ExitStatusOnlyRisesAndMessagesAreCounted) {
  // The counter runs on across tests and the fixture does not reset it, so only the difference is
  // compared.
  unsigned long before = error_message_count;
  set_exit_status(1);
  set_exit_status(0);
  EXPECT_EQ(exit_status, 1);
  CaptureStderr();
  // An error number of 0 leaves out the system text, so the line is just the program name and the
  // message. A warning must leave the status at the 1 set above.
  paxwarn(0, "w");
  EXPECT_EQ(exit_status, 1);
  paxerror(0, "e");
  set_exit_status(1);
  EXPECT_EQ(exit_status, 2);
  warnopt(WARN_FILE_CHANGED, 0, "shown");
  // With its bit cleared the next message is neither printed nor counted, which leaves three: w, e
  // and shown.
  warning_option &= ~WARN_FILE_CHANGED;
  warnopt(WARN_FILE_CHANGED, 0, "hidden");
  EXPECT_EQ(GetCapturedStderr(), "pelk: w\npelk: e\npelk: shown\n");
  EXPECT_EQ(error_message_count - before, 3u);
}

// Prints a marker that shows when the hook runs: after the error message and before the closing
// line.
void hook_that_reports() { fputs("hook ran\n", stderr); }

// A request past what a vector can hold throws instead of reaching the
// new-handler; nothing catches it here.
void grow_past_the_limit(size_t extra) noexcept {
  // Because of noexcept, the exception from reserve() ends in std::terminate instead of unwinding
  // into the test framework.
  std::vector<char> v;
  v.reserve(v.max_size() + extra);
}

TEST_F(Diagnostics, FatalErrorsRunTheHookAndExitWithTwo) {
  // The pattern is a regular expression inside a C++ literal, so the single backslash printed in
  // d\:x is written as four.
  EXPECT_EXIT(
      {
        errno = EACCES;
        fatal_exit_hook = hook_that_reports;
        open_fatal("d:x");
      },
      ::testing::ExitedWithCode(2),
      "^pelk: d\\\\:x: Cannot open: Permission denied\nhook ran\npelk: Error is not recoverable: exiting now\n$");
  EXPECT_EXIT(xalloc_die(), ::testing::ExitedWithCode(2),
              "^pelk: memory exhausted\npelk: Error is not recoverable: exiting now\n$");
  EXPECT_EXIT(write_fatal_details("f", 2, 8), ::testing::ExitedWithCode(2),
              "^pelk: f: Wrote only 2 of 8 bytes\npelk: Error is not recoverable: exiting now\n$");
  // pax_exit() ends with the status gathered so far, here 1. The empty pattern accepts whatever is
  // on stderr.
  EXPECT_EXIT({ set_exit_status(1); pax_exit(); }, ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(grow_past_the_limit(1), ::testing::ExitedWithCode(2),
              "^pelk: memory exhausted\npelk: Error is not recoverable: exiting now\n$");
}

// Each keyword edits the mask left by the one before it, so order counts: "none" then "all" ends
// with WARN_ALL. A prefix is enough when it fits one keyword only, such as xd for xdev.
TEST_F(Diagnostics, WarningKeywordsInCommandLineOrder) {
  const struct {
    std::vector<const char*> args;
    int result;
  } cases[] = {
      {{"none", "file-changed"}, WARN_FILE_CHANGED},
      {{"no-alone"}, WARN_ALL & ~WARN_ALONE_ZERO_BLOCK},
      {{"no-all"}, 0},
      {{"none", "all"}, WARN_ALL},
      {{"new-dir"}, WARN_ALL | WARN_NEW_DIRECTORY},
      {{"none", "xd", "file-c", "unknown-k"}, WARN_XDEV | WARN_FILE_CHANGED | WARN_UNKNOWN_KEYWORD},
      {{"none", "all", "no-timestamp"}, WARN_ALL & ~WARN_TIMESTAMP},
  };
  for (const auto& c : cases) {
    // Each row starts from the full mask, which is why "no-alone" alone expects everything but one
    // bit.
    warning_option = WARN_ALL;
    for (const char* a : c.args) set_warning_option(a);
    EXPECT_EQ(warning_option, c.result) << c.args[0];
  }
}

// "file" fits file-changed, file-ignored and others, so it is ambiguous; "no-a" is so too, because
// after "no-" the a fits both alone-zero-block and all. "none" has no negated form, so "no-none"
// is invalid.
TEST_F(Diagnostics, BadWarningKeywordsListTheValidOnes) {
  const std::string list =
      "Valid arguments are:\n  - `alone-zero-block'\n  - `bad-dumpdir'\n  - `cachedir'\n"
      "  - `contiguous-cast'\n  - `file-changed'\n  - `file-ignored'\n  - `file-removed'\n"
      "  - `file-shrank'\n  - `file-unchanged'\n  - `filename-with-nuls'\n  - `ignore-archive'\n"
      "  - `ignore-newer'\n  - `new-directory'\n  - `rename-directory'\n  - `symlink-cast'\n"
      "  - `timestamp'\n  - `unknown-cast'\n  - `unknown-keyword'\n  - `xattr-read'\n  - `xattr-record'\n"
      "  - `xattr-write'\n  - `xdev'\n  - `all'\n";
  const struct {
    const char* arg;
    const char* problem;
  } cases[] = {{"foo", "invalid"}, {"no-none", "invalid"}, {"file", "ambiguous"}, {"no-a", "ambiguous"}};
  // The list goes into the pattern unescaped, which works because it holds no characters special
  // to regular expressions.
  for (const auto& c : cases)
    EXPECT_EXIT(set_warning_option(c.arg), ::testing::ExitedWithCode(2),
                "^pelk: " + std::string(c.problem) + " argument `" + c.arg + "' for `--warning'\n" + list)
        << c.arg;
}

} // namespace
