// The remote tape client: one command at a time over the remote shell's
// pipes, each answered before the next is sent.
#include "rtapelib.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if __has_include(<sys/mtio.h>)
#include <sys/mtio.h>
#endif

#include "archive_device.h"
#include "common.h"
#include "kuv/sysio.h"
#include "paxerror.h"
#include "tapeio.h"

namespace {

// A slot is free when both descriptors are -1 and it was not dropped.
struct connection {
  int from_remote = -1;  // read side of the pipe from the remote shell
  int to_remote = -1;    // write side of the pipe to it
  // The connection broke: its descriptors are closed, and the handle stays
  // taken, every request on it failing with EIO, until it is closed.
  bool dropped = false;
};

connection connections[TAPD_MAX_CONNECTIONS];

// Longest reply line the client accepts, newline excluded.
constexpr size_t status_line_max = 63;
// Longest error message line read after an error reply.  The server sends
// one short line; a longer one is no reply of a tape server.
constexpr size_t message_line_max = 4096;

bool slot_in_use_p(int slot) {
  return slot >= 0 && slot < TAPD_MAX_CONNECTIONS &&
         (connections[slot].from_remote != -1 || connections[slot].to_remote != -1 || connections[slot].dropped);
}

// Drops the connection: closes both descriptors of the slot, which stays
// taken, and leaves errnum as the error.
void _tapd_shutdown(int slot, int errnum) {
  connection& c = connections[slot];
  if (c.from_remote != -1) safe_close(c.from_remote);
  if (c.to_remote != -1) safe_close(c.to_remote);
  c.from_remote = c.to_remote = -1;
  c.dropped = true;
  errno = errnum;
}

// Frees the slot, dropping its connection first if it is still up.
void release_slot(int slot, int errnum) {
  _tapd_shutdown(slot, errnum);
  connections[slot].dropped = false;
}

bool check_slot(int slot) {
  if (!slot_in_use_p(slot)) {
    errno = EBADF;
    return false;
  }
  if (connections[slot].dropped) {
    errno = EIO;
    return false;
  }
  return true;
}

// Ignores SIGPIPE while it lives: a server that went away shows as a short
// write (EPIPE), never as the end of the program.
class sigpipe_ignored {
 public:
  sigpipe_ignored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~sigpipe_ignored() { sigaction(SIGPIPE, &previous_, nullptr); }
  sigpipe_ignored(const sigpipe_ignored&) = delete;
  sigpipe_ignored& operator=(const sigpipe_ignored&) = delete;

 private:
  struct sigaction previous_ {};
};

// Sends bytes to the server; a short write drops the connection with EIO.
bool send_bytes(int slot, const void* data, size_t size, size_t* sent = nullptr) {
  size_t n;
  {
    sigpipe_ignored guard;
    n = full_write(connections[slot].to_remote, data, size);
  }
  if (sent) *sent = n;
  if (n == size) return true;
  _tapd_shutdown(slot, EIO);
  return false;
}

bool do_command(int slot, const char* command) { return send_bytes(slot, command, strlen(command)); }

// Reads one line of at most max bytes before its newline, a byte at a time so
// that nothing after the reply (the data of a read) is taken with it.
// Anything else drops the connection with EIO.
bool read_line(int slot, char* line, size_t max) {
  size_t n = 0;
  for (;;) {
    char c;
    if (safe_read(connections[slot].from_remote, &c, 1) != 1) break;
    if (c == '\n') {
      if (line) line[n] = '\0';
      return true;
    }
    if (n == max) break;
    if (line) line[n] = c;
    n++;
  }
  _tapd_shutdown(slot, EIO);
  return false;
}

// A decimal number that fills the whole text, with an optional sign.
bool parse_decimal(const char* text, intmax_t* value) {
  if (!*text) return false;
  char* end;
  errno = 0;
  intmax_t v = strtoimax(text, &end, 10);
  if (*end || errno == ERANGE || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
  *value = v;
  return true;
}

// Reads the reply to the command just sent.  A success reply gives its
// number; an error reply fails with the server's error number (and drops
// the connection when it is a fatal one); anything else drops it with EIO.
bool read_reply(int slot, intmax_t* value) {
  char line[status_line_max + 1];
  if (!read_line(slot, line, status_line_max)) return false;
  const char* p = line;
  while (*p == ' ' || *p == '\t') p++;
  char letter = *p;
  if (letter) p++;
  intmax_t number;
  bool numeric = parse_decimal(p, &number);
  if (letter == 'A' && numeric && number >= 0) {
    *value = number;
    return true;
  }
  if ((letter == 'E' || letter == 'F') && numeric) {
    if (!read_line(slot, nullptr, message_line_max)) return false;
    int errnum = number > 0 && number <= INT_MAX ? static_cast<int>(number) : EIO;
    if (letter == 'F')
      _tapd_shutdown(slot, errnum);
    else
      errno = errnum;
    return false;
  }
  _tapd_shutdown(slot, EIO);
  return false;
}

// A command whose reply is a plain status: 0, or -1 with errno.
int command_status(int slot, const char* command) {
  intmax_t value;
  if (!do_command(slot, command) || !read_reply(slot, &value)) return -1;
  return 0;
}

int free_slot() {
  for (int i = 0; i < TAPD_MAX_CONNECTIONS; i++)
    if (!slot_in_use_p(i)) return i;
  return -1;
}

[[noreturn]] void child_fail(const char* message) {
  paxwarn(errno, "%s", message);
  _exit(128);
}

// The remote shell's process: its standard input and output are the two
// pipes; privileges of a set-user-ID or set-group-ID archiver go before the
// shell starts.  The group goes first: once the user id is given up, the
// group id can no longer be changed.
[[noreturn]] void run_remote_shell(int to_remote[2], int from_remote[2], const char* remote_shell,
                                   const std::vector<std::string>& args) {
  if (dup2(to_remote[0], STDIN_FILENO) < 0 || dup2(from_remote[1], STDOUT_FILENO) < 0)
    child_fail("Cannot dup");
  for (int fd : {to_remote[0], to_remote[1], from_remote[0], from_remote[1]})
    if (fd > STDERR_FILENO) close(fd);
  if (setgid(getgid()) != 0) child_fail("Cannot give up group privileges");
  if (setuid(getuid()) != 0) child_fail("Cannot give up user privileges");
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(remote_shell, argv.data());
  child_fail("Cannot execute remote shell");
}

bool host_known_p(const char* host) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

}  // namespace

bool tapd_split_name(const char* name, tapd_remote_name* parts) {
  // One scan over a copy, ending each part where the next begins: the
  // first "@" turns what the host had started with into the user part, the
  // first ":" ends the host and starts the file name.
  std::string text = name;
  char* host = text.data();
  const char* user = nullptr;
  const char* file = nullptr;
  for (char* p = text.data(); p < text.data() + text.size(); p++) {
    switch (*p) {
      case '\n':
        errno = ENOENT;
        return false;
      case '@':
        if (!user) {
          user = host;
          *p = '\0';
          host = p + 1;
        }
        break;
      case ':':
        if (!file) {
          *p = '\0';
          file = p + 1;
        }
        break;
    }
  }
  parts->user = user ? user : "";
  parts->host = host;
  parts->file = file ? file : "";
  return true;
}

std::vector<std::string> tapd_shell_arguments(const char* remote_shell, const std::string& host,
                                              const std::string& user, const char* command) {
  const char* base = strrchr(remote_shell, '/');
  std::vector<std::string> args{base ? base + 1 : remote_shell, host};
  if (!user.empty()) {
    args.emplace_back("-l");
    args.push_back(user);
  }
  args.emplace_back(command);
  return args;
}

void encode_oflag(char* buffer, int flags) {
  const char* access;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: access = "O_RDONLY"; break;
    case O_WRONLY: access = "O_WRONLY"; break;
    case O_RDWR: access = "O_RDWR"; break;
    default: abort();
  }
  int n = snprintf(buffer, TAPD_OFLAG_SIZE, "%d %s", flags, access);
  static const struct {
    int flag;
    const char* name;
  } names[] = {
#ifdef O_APPEND
      {O_APPEND, "|O_APPEND"},
#endif
#ifdef O_CREAT
      {O_CREAT, "|O_CREAT"},
#endif
#ifdef O_DSYNC
      {O_DSYNC, "|O_DSYNC"},
#endif
#ifdef O_EXCL
      {O_EXCL, "|O_EXCL"},
#endif
#ifdef O_LARGEFILE
      {O_LARGEFILE, "|O_LARGEFILE"},
#endif
#ifdef O_NOCTTY
      {O_NOCTTY, "|O_NOCTTY"},
#endif
#ifdef O_NONBLOCK
      {O_NONBLOCK, "|O_NONBLOCK"},
#endif
#ifdef O_RSYNC
      {O_RSYNC, "|O_RSYNC"},
#endif
#ifdef O_SYNC
      {O_SYNC, "|O_SYNC"},
#endif
#ifdef O_TRUNC
      {O_TRUNC, "|O_TRUNC"},
#endif
  };
  for (const auto& entry : names)
    if (entry.flag != 0 && (flags & entry.flag) == entry.flag)
      n += snprintf(buffer + n, TAPD_OFLAG_SIZE - static_cast<size_t>(n), "%s", entry.name);
}

int tapd_attach__(int from_remote, int to_remote) {
  int slot = free_slot();
  if (slot < 0) {
    errno = EMFILE;
    return -1;
  }
  connections[slot].from_remote = from_remote;
  connections[slot].to_remote = to_remote;
  connections[slot].dropped = false;
  return slot;
}

int tapd_open__(const char* name, int open_mode, int bias, const char* remote_shell) {
  if (free_slot() < 0) {
    errno = EMFILE;
    return -1;
  }
  tapd_remote_name parts;
  if (!tapd_split_name(name, &parts)) return -1;
  if ((open_mode & O_ACCMODE) == O_ACCMODE) {
    errno = EINVAL;
    return -1;
  }
  // The remote shell would read either as one of its own options.
  for (const std::string* part : {&parts.user, &parts.host}) {
    if (!part->empty() && (*part)[0] == '-') {
      paxerror(0, "Cannot connect to %s: %s name must not begin with \"-\"", parts.host.c_str(),
               part == &parts.user ? "user" : "host");
      errno = EINVAL;
      return -1;
    }
  }
  if (!host_known_p(parts.host.c_str())) {
    paxwarn(0, "Cannot connect to %s: resolve failed", parts.host.c_str());
    exit(128);
  }

  if (!remote_shell) remote_shell = DEFAULT_RSH_COMMAND;
  std::vector<std::string> args = tapd_shell_arguments(remote_shell, parts.host, parts.user, tapd_command);
  int to_remote[2];
  int from_remote[2];
  if (pipe(to_remote) != 0) return -1;
  if (pipe(from_remote) != 0) {
    int e = errno;
    close(to_remote[0]);
    close(to_remote[1]);
    errno = e;
    return -1;
  }
  fflush(nullptr);  // what stdio holds must not be written twice
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {to_remote[0], to_remote[1], from_remote[0], from_remote[1]}) close(fd);
    errno = e;
    return -1;
  }
  if (pid == 0) run_remote_shell(to_remote, from_remote, remote_shell, args);

  safe_close(to_remote[0]);
  safe_close(from_remote[1]);
  // Later children (filters, other connections' shells, user commands) must
  // not hold this connection open: the server sees its end only when every
  // writer of its input is gone.
  fcntl(to_remote[1], F_SETFD, FD_CLOEXEC);
  fcntl(from_remote[0], F_SETFD, FD_CLOEXEC);
  int slot = tapd_attach__(from_remote[0], to_remote[1]);

  char flags[TAPD_OFLAG_SIZE];
  encode_oflag(flags, open_mode);
  std::string command = "O" + parts.file + "\n" + flags + "\n";
  intmax_t value;
  if (!do_command(slot, command.c_str()) || !read_reply(slot, &value)) {
    release_slot(slot, errno);
    return -1;
  }
  return slot + bias;
}

int tapd_close__(int slot) {
  if (!check_slot(slot)) {
    if (slot_in_use_p(slot)) release_slot(slot, EIO);
    return -1;
  }
  int status = command_status(slot, "C\n");
  release_slot(slot, errno);
  return status;
}

ssize_t tapd_read__(int slot, void* buffer, size_t length) {
  if (!check_slot(slot)) return -1;
  char command[32];
  snprintf(command, sizeof command, "R%zu\n", length);
  intmax_t count;
  if (!do_command(slot, command) || !read_reply(slot, &count)) return -1;
  if (static_cast<uintmax_t>(count) > length) {
    _tapd_shutdown(slot, EIO);
    return -1;
  }
  size_t n = static_cast<size_t>(count);
  if (full_read(connections[slot].from_remote, buffer, n) != n) {
    _tapd_shutdown(slot, EIO);
    return -1;
  }
  return static_cast<ssize_t>(n);
}

size_t tapd_write__(int slot, const void* buffer, size_t length) {
  if (!check_slot(slot)) return 0;
  char command[32];
  snprintf(command, sizeof command, "W%zu\n", length);
  if (!do_command(slot, command)) return 0;
  size_t sent;
  if (!send_bytes(slot, buffer, length, &sent)) return sent;
  intmax_t count;
  if (!read_reply(slot, &count)) return 0;
  if (static_cast<uintmax_t>(count) == length) return length;
  _tapd_shutdown(slot, EIO);
  return static_cast<uintmax_t>(count) < length ? static_cast<size_t>(count) : 0;
}

off_t tapd_lseek__(int slot, off_t offset, int whence) {
  if (!check_slot(slot)) return -1;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
    errno = EINVAL;
    return -1;
  }
  char command[64];
  snprintf(command, sizeof command, "L%jd\n%d\n", static_cast<intmax_t>(offset), whence);
  intmax_t position;
  if (!do_command(slot, command) || !read_reply(slot, &position)) return -1;
  if (static_cast<off_t>(position) != position) {
    _tapd_shutdown(slot, EIO);
    return -1;
  }
  return static_cast<off_t>(position);
}

int tapd_ioctl__(int slot, unsigned long request, [[maybe_unused]] void* argument) {
  if (!check_slot(slot)) return -1;
#ifdef MTIOCTOP
  if (request == MTIOCTOP) {
    const struct mtop* op = static_cast<const struct mtop*>(argument);
    char command[64];
    snprintf(command, sizeof command, "I%d\n%d\n", static_cast<int>(op->mt_op), static_cast<int>(op->mt_count));
    return command_status(slot, command);
  }
#else
  (void)request;
#endif
  errno = EOPNOTSUPP;
  return -1;
}

// ---------------------------------------------------------------------------
// The archive device over the client: handles are slot + REMOTE_HANDLE_BASE.

namespace {

int remote_open(const char* name, int flags) {
  // A new archive on a remote file is cut to what is written, as a local
  // one is: the tail of an older, longer archive must not stay behind its
  // end, where reading on past the end (--ignore-zeros) would find it.  A
  // tape drive ignores the truncation.
  return tapd_open__(name, flags, REMOTE_HANDLE_BASE, rsh_command_option);
}

ssize_t remote_read(int fd, void* buf, size_t count) { return tapd_read__(fd - REMOTE_HANDLE_BASE, buf, count); }

size_t remote_write(int fd, const void* buf, size_t count) {
  return tapd_write__(fd - REMOTE_HANDLE_BASE, buf, count);
}

off_t remote_seek(int fd, off_t offset, int whence) { return tapd_lseek__(fd - REMOTE_HANDLE_BASE, offset, whence); }

int remote_close(int fd) { return tapd_close__(fd - REMOTE_HANDLE_BASE); }

bool remote_stat(int, struct stat* st) {
  *st = {};
  return true;
}

int remote_sync(int) { return 0; }

int remote_truncate(int) { return 0; }

int remote_tape_operation(int fd, tape_op op, int count) {
  int slot = fd - REMOTE_HANDLE_BASE;
  auto send = [](unsigned long request, void* argument, void* closure) {
    return tapd_ioctl__(*static_cast<int*>(closure), request, argument);
  };
  return tape_operation_through(op, count, send, &slot);
}

}  // namespace

const archive_device remote_archive_device = {
    true,        remote_open, remote_read,     remote_write,          remote_seek,
    remote_close, remote_stat, remote_sync, remote_truncate, remote_tape_operation,
    nullptr,  // no positioned writes: the server has one offset, moved by seeks
};
