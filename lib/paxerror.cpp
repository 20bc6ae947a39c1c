// The diagnostics: the message line, the three levels and the file-operation
// families; and the exit status and the ways the program ends early.
#include "paxerror.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "common.h"
#include "header_block.h"
#include "kuv/argp.h"
#include "kuv/progname.h"
#include "kuv/quotearg.h"

// The system's text for errnum.  Messages are not translated, so the
// untranslated text is used whatever the locale says.
static const char* system_error_text(int errnum) {
  const char* text = strerrordesc_np(errnum);
  // strerrordesc_np returns null for a number it does not know, and a null must not reach "%s".
  return text ? text : "Unknown system error";
}

static FILE* listing_stream = nullptr;
FILE* const& stdlis = listing_stream;

void set_listing_stream(FILE* stream) { listing_stream = stream; }

void flush_listing() {
  fflush(stdout);
  if (stdlis && stdlis != stdout) fflush(stdlis);
}

// errno is kept: a caller may report one failure and then another from the
// same errno, and flushing the listing on the way may fail on its own.
static void vmessage(int errnum, const char* fmt, va_list ap) {
  int saved = errno;
  if (before_diagnostic_hook) before_diagnostic_hook();
  flush_listing();
  flockfile(stderr);
  fprintf(stderr, "%s: ", program_name);
  vfprintf(stderr, fmt, ap);
  if (errnum) fprintf(stderr, ": %s", system_error_text(errnum));
  putc('\n', stderr);
  funlockfile(stderr);
  error_message_count++;
  errno = saved;
}

void paxwarn(int errnum, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(errnum, fmt, ap);
  va_end(ap);
}

void paxerror(int errnum, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(errnum, fmt, ap);
  va_end(ap);
  // This is what separates an error from a warning: paxwarn prints the same kind of line but
  // leaves the exit status alone.
  set_exit_status(2);
}

void paxfatal(int errnum, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(errnum, fmt, ap);
  va_end(ap);
  fatal_exit();
}

void paxusage(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(0, fmt, ap);
  va_end(ap);
  usage(2);
}

void warnopt(int warning_class, int errnum, const char* fmt, ...) {
  // Both sides are bit masks, so one shared bit is enough to print. A disabled warning returns
  // before vmessage, so it neither runs the hook nor raises the count.
  if (!(warning_option & warning_class)) return;
  va_list ap;
  va_start(ap, fmt);
  vmessage(errnum, fmt, ap);
  va_end(ap);
}

// ---------------------------------------------------------------------------
// File-operation families.  errno is taken before the name is quoted, since
// decoding the name's characters may change it.

void call_arg_error(const char* action, const char* name) {
  // With action "open", name "a:b", ENOENT and the escape style, the line after the program name
  // reads a\:b: Cannot open: No such file or directory.
  int e = errno;
  paxerror(e, "%s: Cannot %s", quotearg_colon(name), action);
}

void call_arg_warn(const char* action, const char* name) {
  int e = errno;
  paxwarn(e, "%s: Warning: Cannot %s", quotearg_colon(name), action);
}

void call_arg_fatal(const char* action, const char* name) {
  int e = errno;
  paxfatal(e, "%s: Cannot %s", quotearg_colon(name), action);
}

// The suffix of these wrappers gives the level: _error sets status 2 and returns, _warn only
// prints, _fatal goes on to fatal_exit. They read errno themselves, so call them before anything
// else can change it.
void close_error(const char* name) { call_arg_error("close", name); }
void close_warn(const char* name) { call_arg_warn("close", name); }
void exec_fatal(const char* name) { call_arg_fatal("exec", name); }
void mkdir_error(const char* name) { call_arg_error("mkdir", name); }
void mkfifo_error(const char* name) { call_arg_error("mkfifo", name); }
void mknod_error(const char* name) { call_arg_error("mknod", name); }
void open_error(const char* name) { call_arg_error("open", name); }
void open_fatal(const char* name) { call_arg_fatal("open", name); }
void open_warn(const char* name) { call_arg_warn("open", name); }
void read_error(const char* name) { call_arg_error("read", name); }
void read_fatal(const char* name) { call_arg_fatal("read", name); }
void readlink_error(const char* name) { call_arg_error("readlink", name); }
void readlink_warn(const char* name) { call_arg_warn("readlink", name); }
void rmdir_error(const char* name) { call_arg_error("rmdir", name); }
void savedir_error(const char* name) { call_arg_error("savedir", name); }
void savedir_warn(const char* name) { call_arg_warn("savedir", name); }
void seek_error(const char* name) { call_arg_error("seek", name); }
void seek_warn(const char* name) { call_arg_warn("seek", name); }
void stat_error(const char* name) { call_arg_error("stat", name); }
void stat_fatal(const char* name) { call_arg_fatal("stat", name); }
void stat_warn(const char* name) { call_arg_warn("stat", name); }
void truncate_error(const char* name) { call_arg_error("truncate", name); }
void truncate_warn(const char* name) { call_arg_warn("truncate", name); }
void unlink_error(const char* name) { call_arg_error("unlink", name); }
void utime_error(const char* name) { call_arg_error("utime", name); }
void waitpid_error(const char* name) { call_arg_error("waitpid", name); }
void write_error(const char* name) { call_arg_error("write", name); }
void write_fatal(const char* name) { call_arg_fatal("write", name); }
void chdir_fatal(const char* name) { call_arg_fatal("chdir", name); }

// ---------------------------------------------------------------------------
// Functions with details.

void pax_decode_mode(mode_t mode, char* buf) {
  // buf must hold 10 bytes: nine characters and the NUL. A set-id or sticky bit shares the place
  // of its class's execute bit, in lower case when execute is set too and in upper case when not:
  // 04755 gives rwsr-xr-x, 04644 gives rwSr--r--.
  char* p = buf;
  *p++ = mode & TUREAD ? 'r' : '-';
  *p++ = mode & TUWRITE ? 'w' : '-';
  *p++ = mode & TSUID ? (mode & TUEXEC ? 's' : 'S') : (mode & TUEXEC ? 'x' : '-');
  *p++ = mode & TGREAD ? 'r' : '-';
  *p++ = mode & TGWRITE ? 'w' : '-';
  *p++ = mode & TSGID ? (mode & TGEXEC ? 's' : 'S') : (mode & TGEXEC ? 'x' : '-');
  *p++ = mode & TOREAD ? 'r' : '-';
  *p++ = mode & TOWRITE ? 'w' : '-';
  *p++ = mode & TSVTX ? (mode & TOEXEC ? 't' : 'T') : (mode & TOEXEC ? 'x' : '-');
  *p = '\0';
}

void chmod_error_details(const char* name, mode_t mode) {
  int e = errno;
  char buf[10];
  pax_decode_mode(mode, buf);
  paxerror(e, "%s: Cannot change mode to %s", quotearg_colon(name), buf);
}

void chown_error_details(const char* name, uid_t uid, gid_t gid) {
  int e = errno;
  // The casts make the arguments match %lu whatever the width of uid_t and gid_t.
  paxerror(e, "%s: Cannot change ownership to uid %lu, gid %lu", quotearg_colon(name),
           static_cast<unsigned long>(uid), static_cast<unsigned long>(gid));
}

void link_error(const char* target, const char* name) {
  int e = errno;
  // The name already occupies slot 0 through quotearg_colon. Quoting the target into the same slot
  // would overwrite one text before the line is printed.
  paxerror(e, "%s: Cannot hard link to %s", quotearg_colon(name), quote_n(1, target));
}

void symlink_error(const char* target, const char* name) {
  int e = errno;
  paxerror(e, "%s: Cannot create symlink to %s", quotearg_colon(name), quote_n(1, target));
}

// The read-error text shared by the three levels; prefix is "" or
// "Warning: ".
static void read_details(void (*report)(int, const char*, ...), const char* prefix,
                         const char* name, uintmax_t offset, size_t size) {
  int e = errno;
  // The two formats differ only in the last word and share one argument list, so a conversion
  // changed in one must be changed in the other.
  report(e,
         size == 1 ? "%s: %sRead error at byte %" PRIuMAX ", while reading %lu byte"
                   : "%s: %sRead error at byte %" PRIuMAX ", while reading %lu bytes",
         quotearg_colon(name), prefix, offset, static_cast<unsigned long>(size));
}

void read_error_details(const char* name, uintmax_t offset, size_t size) {
  read_details(paxerror, "", name, offset, size);
}

void read_warn_details(const char* name, uintmax_t offset, size_t size) {
  read_details(paxwarn, "Warning: ", name, offset, size);
}

void read_fatal_details(const char* name, uintmax_t offset, size_t size) {
  // paxerror returns after setting status 2, so the exit is left to the fatal_exit call below.
  read_details(paxerror, "", name, offset, size);
  fatal_exit();
}

void seek_error_details(const char* name, uintmax_t offset) {
  int e = errno;
  paxerror(e, "%s: Cannot seek to %" PRIuMAX, quotearg_colon(name), offset);
}

void seek_warn_details(const char* name, uintmax_t offset) {
  int e = errno;
  paxwarn(e, "%s: Warning: Cannot seek to %" PRIuMAX, quotearg_colon(name), offset);
}

void write_error_details(const char* name, size_t written, size_t size) {
  if (written == 0) {
    write_error(name);
    return;
  }
  // What stopped the write (a full device, a size limit) is the news.
  int e = errno;
  paxerror(e, size == 1 ? "%s: Wrote only %lu of %lu byte" : "%s: Wrote only %lu of %lu bytes",
           name, static_cast<unsigned long>(written), static_cast<unsigned long>(size));
}

// Takes the signed result of a write call. Negative values are replaced by 0 before the
// conversion, which would otherwise turn -1 into a huge count.
void write_fatal_details(const char* name, ssize_t written, size_t size) {
  // A failed write (-1) is reported like one that wrote nothing.
  write_error_details(name, written > 0 ? static_cast<size_t>(written) : 0, size);
  fatal_exit();
}

// ---------------------------------------------------------------------------
// The exit status and the ways the program ends early.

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
