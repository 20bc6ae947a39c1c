// The exit status and the ways the program ends early.
#include <cstdlib>
#include <new>

#include "common.h"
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

void xalloc_die() { paxfatal(0, "memory exhausted"); }

// Every failed allocation, wherever it happens, ends in "memory exhausted"
// instead of an exception nobody catches.
namespace {
struct new_handler_installer {
  new_handler_installer() { std::set_new_handler(xalloc_die); }
};
const new_handler_installer install_new_handler;
} // namespace
