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

// Reads the drive's status; true when fd is a tape drive that answered.
bool sys_tape_status_p(int fd);
