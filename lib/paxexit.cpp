// The exit status and the ways the program ends early.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>

#include "common.h"
#include "kuv/argp.h"
#include "kuv/progname.h"
#include "paxerror.h"

void set_exit_status(int status) {
  if (status > exit_status) exit_status = status;
}

void pax_exit() { std::exit(exit_status); }

void fatal_exit() {
  // The hook runs once: a fatal error inside it must not call it again.
  if (void (*hook)() = fatal_exit_hook) {
    fatal_exit_hook = nullptr;
    hook();
  }
  paxwarn(0, "Error is not recoverable: exiting now");
  std::exit(2);
}

void paxstop(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  paxwarn(0, "%s", buf);
  if (void (*hook)() = fatal_exit_hook) {
    fatal_exit_hook = nullptr;
    hook();
  }
  set_exit_status(1);
  pax_exit();
}

void xalloc_die() { paxfatal(0, "memory exhausted"); }

// A request too large to be made at all (a string or vector asked to grow
// past its limit, an array size that overflows) never reaches the
// new-handler; it is the same exhaustion, so it ends the same way instead
// of aborting.  Anything else thrown and not caught still aborts.
[[noreturn]] static void terminate_on_exhaustion() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      xalloc_die();
    } catch (const std::length_error&) {
      xalloc_die();
    } catch (...) {
    }
  }
  std::abort();
}

// Every failed allocation, wherever it happens, ends in "memory exhausted"
// instead of an exception nobody catches.
namespace {
struct new_handler_installer {
  new_handler_installer() {
    std::set_new_handler(xalloc_die);
    std::set_terminate(terminate_on_exhaustion);
  }
};
const new_handler_installer install_new_handler;
} // namespace

void usage(int status) {
  kuv_print_hint(stderr, program_name);
  fclose(stdout);
  exit(status);
}
