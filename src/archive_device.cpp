// The archive device: the local operation table and the choice of table by
// the archive's name.
#include "archive_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common.h"
#include "kuv/sysio.h"
#include "tapeio.h"

// Calls on the archive reach a system call or the remote client through archive_dev, a static
// pointer to one of two function tables. archive_open sets it from the name, and the short
// wrappers then pass the global archive handle to whichever table is current. Handle and table
// must therefore change together: a caller stores the handle it gets in archive before using a
// wrapper.
static int local_open(const char* name, int flags) { return open(name, flags, 0666); }

static off_t local_seek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

static bool local_stat(int fd, struct stat* st) { return fstat(fd, st) == 0; }

static int local_sync(int fd) { return fsync(fd); }

// The offset is the new length, so the caller positions the file first; where lseek fails, as on a
// pipe, nothing is cut.
static int local_truncate(int fd) {
  off_t pos = lseek(fd, 0, SEEK_CUR);
  return pos < 0 ? -1 : ftruncate(fd, pos);
}


// The initialisers are positional and must follow the field order of archive_device.
const archive_device local_archive_device = {
    false, local_open, safe_read, full_write, local_seek, safe_close, local_stat, local_sync, local_truncate,
    sys_tape_operation, full_pwrite,
};

bool remote_archive_name_p(const char* name) {
  if (force_local_option) return false;
  const char* colon = strchr(name, ':');
  if (!colon || colon == name) return false;
  // Only the text before the first colon counts: "host:/dir/a" is remote, "./a:b" is local.
  return !memchr(name, '/', static_cast<size_t>(colon - name));
}

const archive_device* archive_device_for(const char* name) {
  return remote_archive_name_p(name) ? &remote_archive_device : &local_archive_device;
}

// ---------------------------------------------------------------------------
// The archive handle.

static const archive_device* archive_dev = &local_archive_device;

int archive_open(const char* name, int flags) {
  // The table stays switched even when the open fails.
  archive_dev = archive_device_for(name);
  return archive_dev->open(name, flags);
}

void archive_use_local() { archive_dev = &local_archive_device; }
bool archive_remote_p() { return archive_dev->remote; }
ssize_t archive_read_bytes(void* buf, size_t count) { return archive_dev->read(archive, buf, count); }
size_t archive_write_bytes(const void* buf, size_t count) { return archive_dev->write(archive, buf, count); }
off_t archive_lseek(off_t offset, int whence) { return archive_dev->seek(archive, offset, whence); }
int archive_close() { return archive_dev->close(archive); }
bool archive_fstat(struct stat* st) { return archive_dev->stat(archive, st); }
int archive_sync() { return archive_dev->sync(archive); }
int archive_truncate() { return archive_dev->truncate(archive); }
int archive_tape_operation(tape_op op, int count) { return archive_dev->tape_operation(archive, op, count); }

const archive_device* archive_device_in_use() { return archive_dev; }
