// The archive device: the one table of operations through which every call
// on the archive descriptor goes.  The table is chosen by the archive's name
// when the archive is opened: a local file, device, pipe or standard stream
// uses the local table; a host:file name uses the remote table of the remote
// tape client once there is one.  Nothing outside the record buffer and the
// filter chain that starts behind it calls these operations directly.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "tapeio.h"

struct archive_device {
  // True for a device reached through the remote tape client: its handles
  // are not local descriptors (they are at or above REMOTE_HANDLE_BASE), so
  // they are never given to a system call, and the archive has no local
  // file status.
  bool remote;

  // Opens name with the open(2) flags (O_RDONLY; O_WRONLY | O_CREAT |
  // O_TRUNC; O_RDWR | O_CREAT, possibly with O_TRUNC), creating with mode
  // 0666 less the umask.  Returns a handle, or -1 with errno set.  A remote
  // device creates without truncating when asked to write.
  int (*open)(const char* name, int flags);
  // One read of up to count bytes, retried when a signal interrupts it:
  // the bytes read, 0 at the end of the data, or -1 with errno set.
  ssize_t (*read)(int fd, void* buf, size_t count);
  // Writes all count bytes unless an error stops it; returns the bytes
  // written (errno tells why when short).
  size_t (*write)(int fd, const void* buf, size_t count);
  // lseek(2): the new offset, or -1 with errno set.
  off_t (*seek)(int fd, off_t offset, int whence);
  // Closes the handle: 0, or -1 with errno set (the handle is gone either
  // way).
  int (*close)(int fd);
  // The file status of the handle into *st: true when known.  A remote
  // device has none: *st is zeroed and the result is true.
  bool (*stat)(int fd, struct stat* st);
  // Pushes written data to the medium before it is read back: 0, or -1
  // with errno set.  A remote device does nothing and returns 0.
  int (*sync)(int fd);
  // Cuts the file at the current offset: 0, or -1 with errno set.  A remote
  // device has no such request and returns 0 without doing anything.
  int (*truncate)(int fd);
  // The tape request: carries out op count times on a tape drive.  0 on
  // success, -1 with errno set otherwise (ENOTTY when the medium is no
  // tape).
  int (*tape_operation)(int fd, tape_op op, int count);
  // Writes all count bytes at offset, leaving the handle's own position
  // where it was; returns the bytes written (errno tells why when short).
  // Null for a device that has no positioned writes.
  size_t (*write_at)(int fd, const void* buf, size_t count, off_t offset);
};

// Handles of a remote device are at or above this bias.
inline constexpr int REMOTE_HANDLE_BASE = 1 << 30;

// The local table: system calls on a descriptor.
extern const archive_device local_archive_device;
// The remote table: the remote tape client (rtapelib.h).
extern const archive_device remote_archive_device;

// True when name names a file on another host: without --force-local, a
// name with a ":" that is not its first character and with no "/" before it.
bool remote_archive_name_p(const char* name);

// The table for an archive of this name.
const archive_device* archive_device_for(const char* name);

// The archive handle: a handle of the archive device chosen when the
// archive was opened (a local descriptor, or a remote handle).
inline int archive = -1;
inline struct stat archive_stat {};

// Operations on the archive handle, through the device that opened it (see
// the table above for what each does).  archive_open chooses the device by
// the name and returns the new handle (or -1) without storing it; a handle
// the caller makes itself (a pipe, a standard stream) is local, and
// archive_use_local says so.
int archive_open(const char* name, int flags);
void archive_use_local();
// True when the archive is reached through the remote tape client.
bool archive_remote_p();
ssize_t archive_read_bytes(void* buf, size_t count);
size_t archive_write_bytes(const void* buf, size_t count);
off_t archive_lseek(off_t offset, int whence);
int archive_close();
bool archive_fstat(struct stat* st);
int archive_sync();
int archive_truncate();
int archive_tape_operation(tape_op op, int count);

// The device of the archive handle (the local one until an archive is
// opened by name).
const archive_device* archive_device_in_use();
