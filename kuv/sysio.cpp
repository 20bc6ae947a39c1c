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

// Writes until count bytes are out, one call of write_some at a time
// (write_some(p, n, done) writes from p, which is done bytes into buf).
template <typename WriteSome> static size_t write_all(const void* buf, size_t count, WriteSome write_some) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = write_some(p + done, count - done, done);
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

size_t full_write(int fd, const void* buf, size_t count) {
  return write_all(buf, count, [fd](const char* p, size_t n, size_t) { return safe_write(fd, p, n); });
}

size_t full_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return write_all(buf, count, [fd, offset](const char* p, size_t n, size_t done) {
    for (;;) {
      ssize_t r = pwrite(fd, p, n, offset + static_cast<off_t>(done));
      if (r >= 0 || errno != EINTR) return r;
    }
  });
}

off_t safe_lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

int safe_close(int fd) {
  int r = close(fd);
  if (r < 0 && errno == EINTR) return 0;
  return r;
}
