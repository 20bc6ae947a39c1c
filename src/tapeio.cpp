// Magnetic-tape control requests on a local descriptor.
#include "tapeio.h"

#include <sys/ioctl.h>

#include <cerrno>

#if __has_include(<sys/mtio.h>)
#include <sys/mtio.h>
#define HAVE_MTIO 1
#endif

// Only translates: TAPE_SPACE_BACKWARD_FILES with count 2 becomes MTBSF with mt_count 2. How the
// request reaches the drive, and the result, are up to send.
int tape_operation_through(tape_op op, int count, tape_request_sender send, void* closure) {
#ifdef HAVE_MTIO
  struct mtop request {};
  switch (op) {
    case TAPE_SPACE_FORWARD_RECORDS: request.mt_op = MTFSR; break;
    case TAPE_SPACE_BACKWARD_RECORDS: request.mt_op = MTBSR; break;
    case TAPE_SPACE_BACKWARD_FILES: request.mt_op = MTBSF; break;
  }
  request.mt_count = count;
  return send(MTIOCTOP, &request, closure);
#else
  (void)op, (void)count, (void)send, (void)closure;
  // send is not called here, so the caller sees an ordinary failure.
  errno = ENOSYS;
  return -1;
#endif
}

int sys_tape_operation(int fd, tape_op op, int count) {
  auto send = [](unsigned long request, void* argument, void* closure) {
    int descriptor = *static_cast<int*>(closure);
    for (;;) {
      // Folds any non-negative result to 0; only an interrupted call is repeated.
      if (ioctl(descriptor, request, argument) >= 0) return 0;
      if (errno != EINTR) return -1;
    }
  };
  return tape_operation_through(op, count, send, &fd);
}

bool sys_tape_status_p([[maybe_unused]] int fd) {
#ifdef HAVE_MTIO
  struct mtget status {};
  // The request's success is itself the answer; the status it fills in is dropped.
  return ioctl(fd, MTIOCGET, &status) == 0;
#else
  return false;
#endif
}
