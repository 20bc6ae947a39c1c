// Magnetic-tape control requests on a local descriptor.
#include "tapeio.h"

#include <sys/ioctl.h>

#include <cerrno>

#if __has_include(<sys/mtio.h>)
#include <sys/mtio.h>
#define HAVE_MTIO 1
#endif

int sys_tape_operation([[maybe_unused]] int fd, [[maybe_unused]] tape_op op,
                       [[maybe_unused]] int count) {
#ifdef HAVE_MTIO
  struct mtop request {};
  switch (op) {
    case TAPE_SPACE_FORWARD_RECORDS: request.mt_op = MTFSR; break;
    case TAPE_SPACE_BACKWARD_RECORDS: request.mt_op = MTBSR; break;
    case TAPE_SPACE_BACKWARD_FILES: request.mt_op = MTBSF; break;
  }
  request.mt_count = count;
  for (;;) {
    int r = ioctl(fd, MTIOCTOP, &request);
    if (r >= 0) return 0;
    if (errno != EINTR) return -1;
  }
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool sys_tape_status_p([[maybe_unused]] int fd) {
#ifdef HAVE_MTIO
  struct mtget status {};
  return ioctl(fd, MTIOCGET, &status) == 0;
#else
  return false;
#endif
}
