// Diagnostics: the message line, the three levels and the file-operation
// families, the exit status they raise, and the listing stream they keep in
// step with.  Every message goes to standard error as "PROGRAM: MESSAGE" and,
// when errnum is non-zero, ": " and the system's text; the listing stream is
// flushed first so the two streams interleave.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// Messages printed so far (every level).
inline unsigned long error_message_count = 0;

// The status the run ends with, as the diagnostics have raised it so far.
inline int exit_status = 0;
// Raises exit_status to status (it never falls).
void set_exit_status(int status);
// Exits at once with the current exit_status.
[[noreturn]] void pax_exit();

// Hook run by fatal_exit before the program ends (extraction installs one).
inline void (*fatal_exit_hook)() = nullptr;
// Run before each diagnostic is written (the progress line erases itself).
inline void (*before_diagnostic_hook)() = nullptr;
// The listing stream: where member lines, totals and notes go.  The
// options choose it (standard output, the index file, or standard error
// when members are extracted to standard output), and the record buffer
// moves it to standard error when the archive goes to standard output.
// Others read it here and move it only through set_listing_stream.
extern FILE* const& stdlis;
void set_listing_stream(FILE* stream);
// The listing stream is written out only when something else goes to the
// terminal or standard error: call this before writing there directly (a
// prompt, the progress line, the totals), so the two keep their order.
void flush_listing();
// The hint "Try `%s --help' or `%s --usage' for more information." on
// standard error, then exit with status.
[[noreturn]] void usage(int status);
// Runs the hook, prints "Error is not recoverable: exiting now", exits with 2.
[[noreturn]] void fatal_exit();
// For the failures that end the run with status 1 rather than the fatal
// 2: the message as a warning, the fatal-exit hook (extraction finishes its
// delayed work), then the exit.
[[noreturn]] void paxstop(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "memory exhausted", then fatal_exit.
[[noreturn]] void xalloc_die();

// The three levels.  errnum 0 means no system error text.  errno is as it
// was before the call, whatever writing the message and the listing met.
void paxwarn(int errnum, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void paxerror(int errnum, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void paxfatal(int errnum, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A usage error: the message, then usage(2).
[[noreturn]] void paxusage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A warning printed only when the warning class (WARN_* bits) is enabled.
void warnopt(int warning_class, int errnum, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// File-operation families: "%s: Cannot %s" (error, fatal) and
// "%s: Warning: Cannot %s" (warning), with the name colon-quoted and the
// current errno.  The call_arg_ forms take the action word, for actions
// without a function of their own (the fork wrapper passes "fork" and
// "child process").
void call_arg_error(const char* action, const char* name);
void call_arg_warn(const char* action, const char* name);
[[noreturn]] void call_arg_fatal(const char* action, const char* name);
void close_error(const char* name);
void close_warn(const char* name);
[[noreturn]] void exec_fatal(const char* name);
void mkdir_error(const char* name);
void mkfifo_error(const char* name);
void mknod_error(const char* name);
void open_error(const char* name);
[[noreturn]] void open_fatal(const char* name);
void open_warn(const char* name);
void read_error(const char* name);
[[noreturn]] void read_fatal(const char* name);
void readlink_error(const char* name);
void readlink_warn(const char* name);
void rmdir_error(const char* name);
void savedir_error(const char* name);
void savedir_warn(const char* name);
void seek_error(const char* name);
void seek_warn(const char* name);
void stat_error(const char* name);
[[noreturn]] void stat_fatal(const char* name);
void stat_warn(const char* name);
void truncate_error(const char* name);
void truncate_warn(const char* name);
void unlink_error(const char* name);
void utime_error(const char* name);
void waitpid_error(const char* name);
void write_error(const char* name);
[[noreturn]] void write_fatal(const char* name);
[[noreturn]] void chdir_fatal(const char* name);

// Functions with details.  The byte counts use "byte" when the count is 1.
// write_error_details with written 0 (or a failed write) is write_error;
// otherwise "NAME: Wrote only W of S bytes", the name unquoted, followed by
// the system's text of errno as the short write left it, none when it is 0
// (full_write and full_pwrite always say why they stopped; callers of a
// write that may not clear errno before it).
void chmod_error_details(const char* name, mode_t mode);
void chown_error_details(const char* name, uid_t uid, gid_t gid);
void link_error(const char* target, const char* name);
void symlink_error(const char* target, const char* name);
void read_error_details(const char* name, uintmax_t offset, size_t size);
void read_warn_details(const char* name, uintmax_t offset, size_t size);
[[noreturn]] void read_fatal_details(const char* name, uintmax_t offset, size_t size);
void seek_error_details(const char* name, uintmax_t offset);
void seek_warn_details(const char* name, uintmax_t offset);
void write_error_details(const char* name, size_t written, size_t size);
[[noreturn]] void write_fatal_details(const char* name, ssize_t written, size_t size);

// The nine permission characters of mode into buf (10 bytes with the NUL),
// as listings and the mode-change error show them.
void pax_decode_mode(mode_t mode, char* buf);
