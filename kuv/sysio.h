// System-call wrappers that retry when a signal interrupts them.
#pragma once

#include <sys/types.h>

#include <cstddef>

// read(2) and write(2), retried on EINTR.  The result is that of the call.
ssize_t safe_read(int fd, void* buf, size_t count);
ssize_t safe_write(int fd, const void* buf, size_t count);

// Reads until count bytes are in buf, end of file or an error; returns the
// bytes read.  After a short result errno is 0 at end of file, else the error.
size_t full_read(int fd, void* buf, size_t count);
// Writes until count bytes are out or an error occurs; returns the bytes
// written (errno tells why when short).
size_t full_write(int fd, const void* buf, size_t count);

// lseek(2); close(2) that treats EINTR as done (the descriptor is gone then).
off_t safe_lseek(int fd, off_t offset, int whence);
int safe_close(int fd);
