// System-call wrappers that retry when a signal interrupts them.
#include "kuv/sysio.h"

#include <unistd.h>

#include <cerrno>

ssize_t safe_read(int fd, void* buf, size_t count) {
  for (;;) {
    ssize_t n = read(fd, buf, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t safe_write(int fd, const void* buf, size_t count) {
  for (;;) {
    ssize_t n = write(fd, buf, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

size_t full_read(int fd, void* buf, size_t count) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = safe_read(fd, p + done, count - done);
    if (n < 0) return done;
    if (n == 0) {
      errno = 0;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t full_write(int fd, const void* buf, size_t count) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = safe_write(fd, p + done, count - done);
    if (n < 0) return done;
    if (n == 0) {
      // A write that accepts nothing would loop for ever; call it a full device.
      errno = ENOSPC;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

off_t safe_lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

int safe_close(int fd) {
  int r = close(fd);
  if (r < 0 && errno == EINTR) return 0;
  return r;
}
