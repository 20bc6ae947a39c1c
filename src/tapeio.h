// Magnetic-tape control requests on a local descriptor.
#pragma once

enum tape_op {
  TAPE_SPACE_FORWARD_RECORDS,   // skip count records forward
  TAPE_SPACE_BACKWARD_RECORDS,  // skip count records backward
  TAPE_SPACE_BACKWARD_FILES,    // skip count file marks backward
};

// Asks the drive behind fd to carry out op count times.  Returns 0 on
// success, -1 with errno set otherwise (ENOTTY on files that are no tape,
// ENOSYS where the platform has no tape requests).
int sys_tape_operation(int fd, tape_op op, int count);

// Carries out op count times through send, which is given the platform's
// tape-operation request and its record (ioctl's MTIOCTOP and struct mtop)
// and passes them on, to ioctl or to the remote server; its result is
// returned.  -1 with ENOSYS where the platform has no tape requests.
using tape_request_sender = int (*)(unsigned long request, void* argument, void* closure);
int tape_operation_through(tape_op op, int count, tape_request_sender send, void* closure);

// Reads the drive's status; true when fd is a tape drive that answered.
bool sys_tape_status_p(int fd);
