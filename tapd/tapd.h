// The remote tape server: one client on a pair of descriptors, one open
// device, replies and data written back as the client asks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#if __has_include(<sys/mtio.h>)
#include <sys/mtio.h>
#define TAPD_HAVE_MTIO 1
using tapd_mtop = struct mtop;
using tapd_mtget = struct mtget;
#else
// Without a magnetic-tape interface every tape request fails with ENOTTY;
// these records only give the requests something to carry.
#define TAPD_HAVE_MTIO 0
struct tapd_mtop {
  short mt_op;
  int mt_count;
};
struct tapd_mtget {
  long mt_type;
  long mt_resid;
  long mt_dsreg;
  long mt_gstat;
  long mt_erreg;
  int mt_fileno;
  int mt_blkno;
};
#endif

// Every call that touches the device goes through this table, so that a
// harness can put an in-memory device in place of the file system.  Each
// entry behaves like the system call of its name (-1 and errno on failure).
struct tapd_device_ops {
  int (*open)(const char* name, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*tape_op)(int fd, tapd_mtop* op);
  int (*tape_status)(int fd, tapd_mtget* status);
};

// The layer in use; starts as the platform's own calls.
extern tapd_device_ops tapd_device;
// The platform's own calls, for putting back after a harness is done.
extern const tapd_device_ops tapd_system_device;

// The largest data buffer the server will hold; a larger request counts as
// memory exhaustion.  Unlimited by default; a harness lowers it.
extern size_t tapd_buffer_limit;

// Debug level and debug stream (none when null).
extern int dbglev;
extern FILE* dbgout;

// Serves one client: reads commands from in_fd until the client closes the
// device or the input ends, and answers on out_fd.  Returns the exit status:
// 0, or 1 after a garbage command, an open whose flags line never came, or
// memory exhaustion.  Never exits the process and never closes in_fd or out_fd.
int tapd_serve(int in_fd, int out_fd);

// Replies ENOMEM to the client being served and exits with status 1; the
// program's answer to running out of memory anywhere.
[[noreturn]] void tapd_memory_exhausted();

// The program: decodes the command line, sets up the debug stream and serves
// standard input and output.
int tapd_main(int argc, char** argv);

// The server's option table and parser definition (help, the manual page).
struct kuv_option;
struct kuv_parser_def;
extern const kuv_option tapd_options[];
extern const kuv_parser_def tapd_parser;
