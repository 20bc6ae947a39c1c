// System-call wrappers that retry when a signal interrupts them.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

// read(2) and write(2), retried on EINTR.  The result is that of the call.
ssize_t safe_read(int fd, void* buf, size_t count);
ssize_t safe_write(int fd, const void* buf, size_t count);

// Reads until count bytes are in buf, end of file or an error; returns the
// bytes read.  After a short result errno is 0 at end of file, else the error.
size_t full_read(int fd, void* buf, size_t count);
// Writes until count bytes are out or an error occurs; returns the bytes
// written (errno tells why when short).
size_t full_write(int fd, const void* buf, size_t count);

// The same at offset, with pwrite(2): the file offset does not move.
size_t full_pwrite(int fd, const void* buf, size_t count, off_t offset);

// lseek(2); close(2) that treats EINTR as done (the descriptor is gone then).
off_t safe_lseek(int fd, off_t offset, int whence);
int safe_close(int fd);

// Owns a descriptor and closes it when it goes out of scope, so that no
// path out of a function leaks it.  close() closes it at once and returns
// the result, for callers that report a failed close; release() gives it up.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() { close(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    close();
    fd_ = fd;
  }
  // 0 when nothing was held.
  int close() { return fd_ >= 0 ? safe_close(release()) : 0; }

 private:
  int fd_;
};

// Owns a directory stream (and the descriptor under it).
struct dir_stream_closer {
  void operator()(DIR* dir) const { closedir(dir); }
};
using unique_dir = std::unique_ptr<DIR, dir_stream_closer>;
