// Feeds arbitrary command streams to the tape server.  The device layer is an
// in-memory file, so no input can open, create or write anything on disk;
// replies go to /dev/null and the debug log is on at its highest level.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tapd/tapd.h"

namespace {

// Only compared, never handed to the system.
constexpr int fake_fd = 1000;
// Survives a close and reopen within one input, unless the open truncates.
std::vector<char> device_data;
// May lie past the end after a seek: reads then return 0, and a write fills the gap with zeros.
off_t device_pos = 0;
bool device_open = false;

int fake_open(const char* name, int flags, mode_t) {
  if (!*name) {
    errno = ENOENT;
    return -1;
  }
  if (flags & O_TRUNC) device_data.clear();
  device_pos = 0;
  device_open = true;
  return fake_fd;
}

// Sets errno itself, so callers just return -1.
bool valid(int fd) {
  if (fd == fake_fd && device_open) return true;
  errno = EBADF;
  return false;
}

int fake_close(int fd) {
  if (!valid(fd)) return -1;
  device_open = false;
  return 0;
}

ssize_t fake_read(int fd, void* buf, size_t n) {
  if (!valid(fd)) return -1;
  size_t size = device_data.size();
  size_t pos = static_cast<size_t>(device_pos);
  // With 10 bytes stored and the position at 8, a read of 5 takes 2. Testing pos first keeps the
  // unsigned subtraction from wrapping.
  size_t take = pos < size ? std::min(n, size - pos) : 0;
  if (take) memcpy(buf, device_data.data() + pos, take);
  device_pos += static_cast<off_t>(take);
  return static_cast<ssize_t>(take);
}

ssize_t fake_write(int fd, const void* buf, size_t n) {
  if (!valid(fd)) return -1;
  // Keep the device small: a write past 1 MiB is a full device.
  size_t pos = static_cast<size_t>(device_pos);
  // The same order of tests matters here. A write is refused whole: at position 1048570 only 6
  // bytes fit, so 10 fail and nothing is stored.
  if (pos > (1u << 20) || n > (1u << 20) - pos) {
    errno = ENOSPC;
    return -1;
  }
  if (device_data.size() < pos + n) device_data.resize(pos + n);
  if (n) memcpy(device_data.data() + pos, buf, n);
  device_pos += static_cast<off_t>(n);
  return static_cast<ssize_t>(n);
}

off_t fake_lseek(int fd, off_t offset, int whence) {
  if (!valid(fd)) return -1;
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? device_pos
                                                            : static_cast<off_t>(device_data.size());
  // The base is never negative, so only a positive offset can overflow, and that is tested without
  // doing the addition.
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
    errno = EINVAL;
    return -1;
  }
  device_pos = base + offset;
  return device_pos;
}

int fake_tape_op(int fd, tapd_mtop*) {
  if (!valid(fd)) return -1;
  // Answers as a plain file would, so tape operations take their error path.
  errno = ENOTTY;
  return -1;
}

int fake_tape_status(int fd, tapd_mtget* status) {
  if (!valid(fd)) return -1;
  memset(status, 0, sizeof *status);
  return 0;
}

int null_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Set up once, on the first input, and kept for later ones.
  if (null_fd < 0) {
    null_fd = open("/dev/null", O_WRONLY);
    dbgout = fopen("/dev/null", "w");
    dbglev = 10;
    tapd_buffer_limit = 1u << 20;
    tapd_device = {fake_open, fake_close, fake_read, fake_write,
                   fake_lseek, fake_tape_op, fake_tape_status};
  }
  int in = memfd_create("tapd-input", 0);
  if (in < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(in, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // Writing left the offset at the end; without the rewind the server would read nothing.
  lseek(in, 0, SEEK_SET);
  // The position needs no reset, since fake_open sets it.
  device_data.clear();
  device_open = false;
  tapd_serve(in, null_fd);
  close(in);
  return 0;
}
