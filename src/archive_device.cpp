// The archive device: the local operation table and the choice of table by
// the archive's name.
#include "archive_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common.h"
#include "kuv/sysio.h"

static int local_open(const char* name, int flags) { return open(name, flags, 0666); }

static off_t local_seek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

static bool local_stat(int fd, struct stat* st) { return fstat(fd, st) == 0; }

static int local_sync(int fd) { return fsync(fd); }

static int local_truncate(int fd) {
  off_t pos = lseek(fd, 0, SEEK_CUR);
  return pos < 0 ? -1 : ftruncate(fd, pos);
}


const archive_device local_archive_device = {
    false, local_open, safe_read, full_write, local_seek, safe_close, local_stat, local_sync, local_truncate,
    sys_tape_operation, full_pwrite,
};

bool remote_archive_name_p(const char* name) {
  if (force_local_option) return false;
  const char* colon = strchr(name, ':');
  if (!colon || colon == name) return false;
  return !memchr(name, '/', static_cast<size_t>(colon - name));
}

const archive_device* archive_device_for(const char* name) {
  return remote_archive_name_p(name) ? &remote_archive_device : &local_archive_device;
}
