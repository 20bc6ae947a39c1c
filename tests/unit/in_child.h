// Runs part of a test in a forked child (to change users, or to let the code
// under test end the process). The child always ends with _exit: neither an
// exception nor a fatal error may return into the child's copy of the test
// runner, run its exit handlers or flush its buffered output a second time.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "paxerror.h"

// The status a child ends with when the function threw.
inline constexpr int child_threw_status = 125;

// Runs f() in a child and returns the status it exited with: f's result, 2
// after a fatal error, child_threw_status after an exception, 128 plus the
// signal number when a signal ended it, and -1 when no child could be made.
template <class F>
int run_in_child(F f) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    fatal_exit_hook = [] { _exit(2); };
    try {
      _exit(f());
    } catch (...) {
      _exit(child_threw_status);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}
