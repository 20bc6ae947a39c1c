// Feeds arbitrary server replies to the remote tape client.  The replies wait
// in a pipe whose writer is closed, so a reply that stops early ends the
// stream instead of blocking; what the client sends goes to /dev/null.  The
// first byte chooses the calls made, the second the size of each read.
#include <fcntl.h>
#include <unistd.h>

#if __has_include(<sys/mtio.h>)
#include <sys/mtio.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtapelib.h"

namespace {

// What a pipe holds without a reader: more would block the harness.
constexpr size_t max_replies = 60000;

void one_call(int slot, unsigned which, size_t read_size) {
  static std::vector<char> buffer(256 * 4);
  switch (which) {
    case 0: {
      ssize_t n = tapd_read__(slot, buffer.data(), read_size);
      if (n > static_cast<ssize_t>(read_size)) abort();
      break;
    }
    case 1:
      if (tapd_write__(slot, buffer.data(), read_size) > read_size) abort();
      break;
    case 2:
      if (tapd_lseek__(slot, -10240, SEEK_CUR) < -1) abort();
      break;
    case 3: {
#ifdef MTIOCTOP
      struct mtop op {};
      op.mt_op = MTBSR;
      op.mt_count = 1;
      tapd_ioctl__(slot, MTIOCTOP, &op);
#endif
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size - 2 > max_replies) return 0;
  unsigned calls = data[0];
  size_t read_size = static_cast<size_t>(data[1]) * 4;
  int replies[2];
  if (pipe(replies) != 0) abort();
  fcntl(replies[1], F_SETPIPE_SZ, 65536);
  if (write(replies[1], data + 2, size - 2) != static_cast<ssize_t>(size - 2)) abort();
  close(replies[1]);
  int sink = open("/dev/null", O_WRONLY);
  int slot = tapd_attach__(replies[0], sink);
  if (slot < 0) abort();
  // Four calls of two bits each, then the close that frees the slot
  // whatever happened before.
  for (int i = 0; i < 4; i++) one_call(slot, (calls >> (2 * i)) & 3, read_size);
  tapd_close__(slot);
  // The slot is free again: nothing leaks from one input to the next.
  errno = 0;
  if (tapd_read__(slot, nullptr, 0) != -1 || errno != EBADF) abort();
  return 0;
}
