// Temporary files that replace a file once complete, and the writers' lock.
#include "tempfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common.h"
#include "kuv/quotearg.h"
#include "paxerror.h"

// The temporary file in flight, in a form a signal handler can use: the
// directory descriptor and the name in a fixed buffer, and the process
// that made it (a child that exits must not remove its parent's file).
namespace {
struct in_flight {
  volatile sig_atomic_t active = 0;
  int dirfd = AT_FDCWD;
  pid_t owner = 0;
  char name[PATH_MAX] = {};
};
}  // namespace

static in_flight flight;
// This process, as it was when the first temporary file was made.
static pid_t maker = 0;

static void remove_in_flight() {
  if (!flight.active || flight.owner != getpid()) return;
  flight.active = 0;
  unlinkat(flight.dirfd, flight.name, 0);
}

// Removes the file in flight, then lets the signal do what it would have.
static void remove_and_resignal(int sig) {
  int e = errno;
  remove_in_flight();
  signal(sig, SIG_DFL);
  raise(sig);
  errno = e;
}

static void remove_at_exit() { remove_in_flight(); }

// Installed once, for the signals that would otherwise end the program;
// one ignored at start (or handled, as --totals may do) is left alone.
static void install_cleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  maker = getpid();
  atexit(remove_at_exit);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = remove_and_resignal;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

// Ten letters and digits, different from call to call and from process to
// process.
static void random_suffix(char* out) {
  static unsigned long long state = 0;
  if (!state) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    state = (static_cast<unsigned long long>(t.tv_nsec) << 20) ^ static_cast<unsigned long long>(t.tv_sec) ^
            (static_cast<unsigned long long>(getpid()) << 40) ^ 0x9e3779b97f4a7c15ULL;
  }
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 10; i++) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out[i] = digits[state % 36];
  }
}

// Makes something under a new temporary name with make, which returns
// false with errno set when it could not; registers it as in flight.
template <typename Make> static bool make_temporary_at(int dirfd, const std::string& prefix, std::string* name,
                                                       Make&& make) {
  install_cleanup();
  if (prefix.size() + TEMPORARY_NAME_LENGTH >= sizeof flight.name) {
    errno = ENAMETOOLONG;
    return false;
  }
  char temp[TEMPORARY_NAME_LENGTH + 1] = ".pelk-";
  for (int attempt = 0; attempt < 100; attempt++) {
    random_suffix(temp + 6);
    temp[TEMPORARY_NAME_LENGTH] = '\0';
    *name = prefix;
    *name += temp;
    // Registered before it exists, so that no moment leaves it unknown;
    // removing a name that is not there yet does no harm.
    flight.active = 0;
    flight.dirfd = dirfd;
    flight.owner = maker;
    memcpy(flight.name, name->c_str(), name->size() + 1);
    flight.active = 1;
    if (make(name->c_str())) return true;
    int e = errno;
    flight.active = 0;
    if (e != EEXIST) {
      errno = e;
      return false;
    }
  }
  errno = EAGAIN;
  return false;
}

int create_temporary_at(int dirfd, const std::string& prefix, std::string* name, int access) {
  int fd = -1;
  make_temporary_at(dirfd, prefix, name, [&](const char* temp) {
    fd = openat(dirfd, temp, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    return fd >= 0;
  });
  return fd;
}

bool link_temporary_at(const char* target, int dirfd, const std::string& prefix, std::string* name,
                       int target_dir) {
  return make_temporary_at(dirfd, prefix, name,
                           [&](const char* temp) { return linkat(target_dir, target, dirfd, temp, 0) == 0; });
}

// ---------------------------------------------------------------------------
// Unnamed files.

// An unnamed file is named through its entry under /proc (any process may
// link what it opened there), or by its descriptor alone where the process
// is allowed that (AT_EMPTY_PATH); without /proc no unnamed file is made,
// since it could end up with no name at all.
static bool proc_fd_p() {
  static int found = -1;
  if (found < 0) found = access("/proc/self/fd", X_OK) == 0;
  return found;
}

int create_unnamed_at(int dirfd, const std::string& prefix, mode_t mode) {
#ifdef O_TMPFILE
  if (proc_fd_p()) {
    int fd = openat(dirfd, prefix.empty() ? "." : prefix.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  }
#else
  (void)dirfd, (void)prefix, (void)mode;
#endif
  errno = EOPNOTSUPP;
  return -1;
}

// Links the open file fd to name in dirfd.
static bool link_descriptor(int fd, int dirfd, const char* name) {
#ifdef AT_EMPTY_PATH
  static bool by_descriptor = geteuid() == 0;
  if (by_descriptor) {
    if (linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return true;
    // Refused to this process after all: the way through /proc is tried.
    if (errno != ENOENT && errno != EPERM) return false;
    by_descriptor = false;
  }
#endif
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, dirfd, name, AT_SYMLINK_FOLLOW) == 0;
}

bool link_unnamed_at(int fd, int dirfd, const char* base) { return link_descriptor(fd, dirfd, base); }

bool link_unnamed_temporary_at(int fd, int dirfd, const std::string& prefix, std::string* name) {
  return make_temporary_at(dirfd, prefix, name, [&](const char* temp) { return link_descriptor(fd, dirfd, temp); });
}

void forget_temporary() { flight.active = 0; }

void remove_temporary() {
  int e = errno;
  remove_in_flight();
  errno = e;
}

// ---------------------------------------------------------------------------
// Replacement files.

bool replacement_file::create() {
  size_t slash = name_.rfind('/');
  dir_ = slash == std::string::npos ? std::string() : name_.substr(0, slash + 1);
  fd_ = create_temporary_at(AT_FDCWD, dir_, &temp_, O_RDWR);
  return fd_ >= 0;
}

bool replacement_file::begin(const struct stat* old) {
  if (!create()) {
    paxerror(errno, "%s: Cannot create a temporary file beside it", quotearg_colon(name_.c_str()));
    return false;
  }
  if (!old) {
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd_, 0666 & ~mask) != 0) chmod_error_details(name_.c_str(), 0666 & ~mask);
  } else {
    // The owner first: a change of owner may clear the set-id bits.
    if (fchown(fd_, old->st_uid, old->st_gid) != 0 && geteuid() == 0)
      chown_error_details(name_.c_str(), old->st_uid, old->st_gid);
    if (fchmod(fd_, old->st_mode & 07777) != 0) chmod_error_details(name_.c_str(), old->st_mode & 07777);
  }
  return true;
}

bool replacement_file::flush() {
  if (fd_ < 0) return false;
  const char* name = name_.c_str();
  bool ok = true;
  if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    paxerror(errno, "%s: Cannot flush to disk", quotearg_colon(name));
    ok = false;
  }
  if (close(fd_) != 0 && ok) {
    close_error(name);
    ok = false;
  }
  fd_ = -1;
  if (!ok) remove_temporary();
  flushed_ = ok;
  return ok;
}

bool replacement_file::link_into_place() {
  if (!flushed_) return false;
  int e = 0;
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, name_.c_str(), RENAME_NOREPLACE) == 0) {
    flushed_ = false;
    forget_temporary();
    return true;
  }
  e = errno;
  if (e == EEXIST) return false;
  // Where the call is refused, a second name is made and the first removed.
  if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP)
#endif
  {
    if (link(temp_.c_str(), name_.c_str()) == 0) {
      flushed_ = false;
      unlink(temp_.c_str());
      forget_temporary();
      return true;
    }
    e = errno;
    if (e == EEXIST) return false;
    if (e == EPERM || e == EMLINK || e == EOPNOTSUPP || e == ENOSYS) {
      errno = EOPNOTSUPP;
      return false;
    }
  }
  paxerror(e, "%s: Cannot rename %s into place", quotearg_colon(name_.c_str()), quote(temp_.c_str()));
  abandon();
  errno = e;
  return false;
}

bool replacement_file::rename_into_place() {
  if (!flushed_) return false;
  flushed_ = false;
  if (rename(temp_.c_str(), name_.c_str()) != 0) {
    paxerror(errno, "%s: Cannot rename %s into place", quotearg_colon(name_.c_str()), quote(temp_.c_str()));
    remove_temporary();
    return false;
  }
  forget_temporary();
  return true;
}

void replacement_file::abandon() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  } else if (!flushed_) {
    return;
  }
  flushed_ = false;
  remove_temporary();
}

// ---------------------------------------------------------------------------
// The writers' lock.

bool lock_archive(int fd, const char* name) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return false;
  if (no_wait_lock_option)
    paxfatal(0, "%s: Another process is writing to this archive; not waiting (--no-wait-lock)",
             quotearg_colon(name));
  paxwarn(0, "%s: Waiting for another process writing to this archive", quotearg_colon(name));
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}
