// Diagnostics (placeholder).
#include "paxerror.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "kuv/progname.h"

static void vmessage(int errnum, const char* fmt, va_list ap) {
  fflush(stdout);
  fprintf(stderr, "%s: ", program_name);
  vfprintf(stderr, fmt, ap);
  if (errnum) fprintf(stderr, ": %s", strerror(errnum));
  fputc('\n', stderr);
  error_message_count++;
}

void set_exit_status(int status) { if (status > exit_status) exit_status = status; }
void pax_exit() { std::exit(exit_status); }
void fatal_exit() {
  if (fatal_exit_hook) fatal_exit_hook();
  fprintf(stderr, "%s: Error is not recoverable: exiting now\n", program_name);
  std::exit(2);
}
void xalloc_die() { paxfatal(0, "memory exhausted"); }
void paxwarn(int e, const char* f, ...) { va_list ap; va_start(ap, f); vmessage(e, f, ap); va_end(ap); }
void paxerror(int e, const char* f, ...) { va_list ap; va_start(ap, f); vmessage(e, f, ap); va_end(ap); set_exit_status(2); }
void paxfatal(int e, const char* f, ...) { va_list ap; va_start(ap, f); vmessage(e, f, ap); va_end(ap); fatal_exit(); }
void paxusage(const char* f, ...) { va_list ap; va_start(ap, f); vmessage(0, f, ap); va_end(ap); usage(2); }
void warnopt(int c, int e, const char* f, ...) { if (!(warning_option & c)) return; va_list ap; va_start(ap, f); vmessage(e, f, ap); va_end(ap); }

#define FAMILY_ERROR(fn, word) void fn(const char* n) { paxerror(errno, "%s: Cannot %s", n, word); }
#define FAMILY_WARN(fn, word) void fn(const char* n) { paxwarn(errno, "%s: Warning: Cannot %s", n, word); }
#define FAMILY_FATAL(fn, word) void fn(const char* n) { paxfatal(errno, "%s: Cannot %s", n, word); }
FAMILY_ERROR(close_error, "close") FAMILY_WARN(close_warn, "close") FAMILY_FATAL(exec_fatal, "exec")
FAMILY_ERROR(mkdir_error, "mkdir") FAMILY_ERROR(mkfifo_error, "mkfifo") FAMILY_ERROR(mknod_error, "mknod")
FAMILY_ERROR(open_error, "open") FAMILY_FATAL(open_fatal, "open") FAMILY_WARN(open_warn, "open")
FAMILY_ERROR(read_error, "read") FAMILY_FATAL(read_fatal, "read")
FAMILY_ERROR(readlink_error, "readlink") FAMILY_WARN(readlink_warn, "readlink")
FAMILY_ERROR(rmdir_error, "rmdir") FAMILY_ERROR(savedir_error, "savedir") FAMILY_WARN(savedir_warn, "savedir")
FAMILY_ERROR(seek_error, "seek") FAMILY_WARN(seek_warn, "seek")
FAMILY_ERROR(stat_error, "stat") FAMILY_FATAL(stat_fatal, "stat") FAMILY_WARN(stat_warn, "stat")
FAMILY_ERROR(truncate_error, "truncate") FAMILY_WARN(truncate_warn, "truncate")
FAMILY_ERROR(unlink_error, "unlink") FAMILY_ERROR(utime_error, "utime") FAMILY_ERROR(waitpid_error, "waitpid")
FAMILY_ERROR(write_error, "write") FAMILY_FATAL(write_fatal, "write") FAMILY_FATAL(chdir_fatal, "chdir")

void chmod_error_details(const char* n, mode_t) { paxerror(errno, "%s: Cannot change mode", n); }
void chown_error_details(const char* n, uid_t u, gid_t g) { paxerror(errno, "%s: Cannot change ownership to uid %lu, gid %lu", n, (unsigned long)u, (unsigned long)g); }
void link_error(const char* t, const char* n) { paxerror(errno, "%s: Cannot hard link to %s", n, t); }
void symlink_error(const char* t, const char* n) { paxerror(errno, "%s: Cannot create symlink to %s", n, t); }
void read_error_details(const char* n, uintmax_t, size_t) { read_error(n); }
void read_warn_details(const char* n, uintmax_t, size_t) { paxwarn(errno, "%s: Warning: Cannot read", n); }
void read_fatal_details(const char* n, uintmax_t, size_t) { read_fatal(n); }
void seek_error_details(const char* n, uintmax_t) { seek_error(n); }
void seek_warn_details(const char* n, uintmax_t) { seek_warn(n); }
void write_error_details(const char* n, size_t, size_t) { write_error(n); }
void write_fatal_details(const char* n, ssize_t, size_t) { write_fatal(n); }
