// System helpers around the archive descriptor.
#include "system.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive_device.h"
#include "common.h"
#include "format.h"
#include "header_block.h"
#include "header_fields.h"
#include "kuv/progname.h"
#include "kuv/sysio.h"
#include "misc.h"
#include "paxerror.h"
#include "volume_names.h"

// The header of the lzma program's own format, which has no magic: the
// properties byte (literal context and position bits at most 4 together,
// position bits at most 4), a dictionary of 2^n or 2^n + 2^(n-1) bytes,
// at least 4 KiB, the uncompressed size (unknown, all ones, or below
// 256 GiB) and the first byte of the range coder, always 0.
static bool lzma_alone_header_p(const char* p) {
  auto byte = [p](int i) { return static_cast<unsigned char>(p[i]); };
  unsigned props = byte(0);
  if (props >= 9 * 5 * 5 || props % 9 + props / 9 % 5 > 4) return false;
  uint32_t dict = 0;
  for (int i = 4; i >= 1; i--) dict = dict << 8 | byte(i);
  if (dict < 4096) return false;
  uint32_t top = std::bit_floor(dict);
  if (dict != top && dict != top + top / 2) return false;
  uint64_t size = 0;
  for (int i = 12; i >= 5; i--) size = size << 8 | byte(i);
  return (size == UINT64_MAX || size < uint64_t{1} << 38) && byte(13) == 0;
}

struct magic_entry {
  compress_type type;
  size_t length;
  const char* bytes;
  const char* program;
  const char* option;
  bool (*header_p)(const char* block);  // another header the program writes
};

static const magic_entry magic_table[] = {
    {ct_plain, 0, nullptr, nullptr, nullptr, nullptr},
    {ct_unknown, 0, nullptr, nullptr, nullptr, nullptr},
    {ct_compress, 2, "\037\235", "compress", "-Z", nullptr},
    {ct_gzip, 2, "\037\213", "gzip", "-z", nullptr},
    {ct_bzip2, 3, "BZh", "bzip2", "-j", nullptr},
    {ct_lzip, 4, "LZIP", "lzip", "--lzip", nullptr},
    {ct_lzma, 6, "\xFFLZMA", "lzma", "--lzma", lzma_alone_header_p},  // the sixth byte is the NUL
    {ct_lzop, 4, "\211LZO", "lzop", "--lzop", nullptr},
    {ct_xz, 6, "\xFD" "7zXZ", "xz", "-J", nullptr},       // likewise
    {ct_zstd, 4, "\x28\xB5\x2F\xFD", "zstd", "--zstd", nullptr},
    {ct_lz4, 4, "\x04\x22\x4D\x18", "lz4", "--lz4", nullptr},
};

const char* compress_program_name(compress_type type) { return magic_table[type].program; }
const char* compress_option_name(compress_type type) { return magic_table[type].option; }

compress_type archive_block_type(union block* first) {
  if (pelk_checksum(first, true) == HEADER_SUCCESS) return ct_plain;
  for (const magic_entry& m : magic_table) {
    if (m.length && memcmp(first->buffer, m.bytes, m.length) == 0) return m.type;
    if (m.header_p && m.header_p(first->buffer)) return m.type;
  }
  return ct_unknown;
}

bool sys_get_archive_stat() { return archive_fstat(&archive_stat); }

void sys_save_archive_dev_ino() {
  if (!archive_remote_p() && S_ISREG(archive_stat.st_mode)) {
    ar_dev = archive_stat.st_dev;
    ar_ino = archive_stat.st_ino;
  } else {
    ar_dev = 0;
    ar_ino = 0;
  }
}

// The archive that the one being written under a temporary name replaces
// (replaced_dev 0 when there was none), and the names the new one has
// now and will have.
static dev_t replaced_dev = 0;
static ino_t replaced_ino = 0;
static std::string temporary_base, final_base, final_full;
// The temporary file a filter writes the new archive into (dev 0: none).
static dev_t filtered_dev = 0;
static ino_t filtered_ino = 0;

void sys_note_replaced_archive(const struct stat* old, const char* temporary, const char* final_name) {
  replaced_dev = old ? old->st_dev : 0;
  replaced_ino = old ? old->st_ino : 0;
  const char* t = strrchr(temporary, '/');
  const char* f = strrchr(final_name, '/');
  temporary_base = t ? t + 1 : temporary;
  final_base = f ? f + 1 : final_name;
  final_full = final_name;
}

void sys_note_filtered_archive(const struct stat* st) {
  filtered_dev = st->st_dev;
  filtered_ino = st->st_ino;
}

static bool filtered_archive_p(const struct stat* st) {
  return filtered_dev && st->st_dev == filtered_dev && st->st_ino == filtered_ino;
}

// The name a chain of symbolic links at name ends in, whether or not a file
// stands there: a dangling link names the file that writing through it
// would create.
static std::string through_links(const char* name) {
  std::string n = name;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(n.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string text(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
    ssize_t got = readlink(n.c_str(), text.data(), text.size());
    if (got < 0 || static_cast<size_t>(got) >= text.size()) break;
    text.resize(static_cast<size_t>(got));
    size_t slash = n.rfind('/');
    n = text.starts_with('/') || slash == std::string::npos ? text : n.substr(0, slash + 1) + text;
  }
  return n;
}

std::string sys_full_name(const char* given) {
  if (std::unique_ptr<char, decltype(&free)> real{realpath(given, nullptr), &free}; real) return real.get();
  const std::string resolved = through_links(given);
  const char* name = resolved.c_str();
  const char* slash = strrchr(name, '/');
  std::string dir = !slash ? "." : slash == name ? "/" : std::string(name, slash);
  std::unique_ptr<char, decltype(&free)> real{realpath(dir.c_str(), nullptr), &free};
  if (!real) return name;
  std::string full = real.get();
  if (full.back() != '/') full += '/';
  return full + (slash ? slash + 1 : name);
}

bool sys_names_new_archive(const char* name) {
  return !final_full.empty() && !replaced_dev && sys_full_name(name) == final_full;
}

bool sys_file_is_archive(const struct stat* st) {
  return (ar_dev && st->st_dev == ar_dev && st->st_ino == ar_ino) ||
         (replaced_dev && st->st_dev == replaced_dev && st->st_ino == replaced_ino) || filtered_archive_p(st);
}

const char* sys_archive_met_name(const char* name, const struct stat* st) {
  if (filtered_archive_p(st)) return nullptr;
  if (temporary_base.empty() || st->st_dev != ar_dev || st->st_ino != ar_ino) return name;
  // The old archive, where there is one, is met under its own name.
  if (replaced_dev) return nullptr;
  std::string_view n = name;
  if (!n.ends_with(temporary_base)) return name;
  static std::string shown;
  shown.assign(n.substr(0, n.size() - temporary_base.size()));
  shown += final_base;
  return shown.c_str();
}

bool sys_detect_dev_null_output() {
  static const char dev_null[] = "/dev/null";
  struct stat null_st {};
  // Writing may be skipped only where it would succeed: a standard output
  // that was closed is open on the null device for reading only, so that
  // writing the archive there fails instead of losing it.
  int flags = archive_remote_p() ? -1 : fcntl(archive, F_GETFL);
  bool writable = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  return writable && (strcmp(current_archive_name(), dev_null) == 0 ||
                      (S_ISCHR(archive_stat.st_mode) && stat(dev_null, &null_st) == 0 &&
                       archive_stat.st_dev == null_st.st_dev && archive_stat.st_ino == null_st.st_ino));
}

bool sys_compare_uid(const struct stat* a, const struct stat* b) { return a->st_uid == b->st_uid; }
bool sys_compare_gid(const struct stat* a, const struct stat* b) { return a->st_gid == b->st_gid; }
bool sys_compare_links(const struct stat* a, const struct stat* b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

bool is_regular_file(const char* name) {
  struct stat st {};
  if (stat(name, &st) == 0) return S_ISREG(st.st_mode);
  return errno == ENOENT;
}

void xdup2(int from, int to) {
  if (from == to) return;
  if (close(to) != 0 && errno != EBADF && errno != EINTR) paxfatal(errno, "Cannot close");
  int fd = fcntl(from, F_DUPFD, to);
  if (fd < 0) paxfatal(errno, "Cannot dup");
  if (fd != to) paxfatal(0, "Cannot dup");
  if (close(from) != 0) close_error("(pipe)");
}

// ---------------------------------------------------------------------------
// Suffixes.

static const struct {
  const char* suffix;
  const char* program;
} compression_suffixes[] = {
    {"gz", "gzip"},     {"tgz", "gzip"},    {"taz", "gzip"},  {"Z", "compress"}, {"taZ", "compress"},
    {"bz2", "bzip2"},   {"tbz", "bzip2"},   {"tbz2", "bzip2"}, {"tz2", "bzip2"}, {"lz", "lzip"},
    {"lzma", "lzma"},   {"tlz", "lzma"},    {"lzo", "lzop"},  {"xz", "xz"},     {"txz", "xz"},
    {"zst", "zstd"},    {"tzst", "zstd"},   {"lz4", "lz4"},   {"tlz4", "lz4"},
};

std::vector<const char*> compression_suffix_list() {
  std::vector<const char*> out;
  for (const auto& s : compression_suffixes) out.push_back(s.suffix);
  return out;
}

const char* find_compression_program(const char* name, const char* deflt) {
  const char* dot = strrchr(name, '.');
  if (!dot) return deflt;
  for (const auto& s : compression_suffixes)
    if (strcmp(dot + 1, s.suffix) == 0) return s.program;
  return deflt;
}

void set_compression_program_by_suffix(const char* name, const char* deflt) {
  if (const char* program = find_compression_program(name, deflt)) use_compress_program_option = program;
}

// ---------------------------------------------------------------------------
// The filter chain.

// What reading found the archive compressed with, when the command line
// named no filter.
static const char* detected_filter = nullptr;

const char* archive_filter() { return use_compress_program_option ? use_compress_program_option : detected_filter; }
void set_detected_filter(const char* program) { detected_filter = program; }

// The filter's own name, for messages of the processes that run it.
static const char* filter_name() { return archive_filter(); }

// The program text may carry arguments of its own ("gzip -9"); words are
// separated by blanks.
[[noreturn]] static void exec_filter(bool decompress) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (const char* p = archive_filter(); *p; p++) {
    if (*p == ' ' || *p == '\t' || *p == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += *p;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  if (words.empty()) {
    errno = ENOENT;
    exec_fatal(filter_name());
  }
  if (decompress) words.emplace_back("-d");
  // zstd compresses on every processor with -T0 and writes the same bytes
  // as on one; only the bare program name gets it, so that a program text
  // with arguments of its own is run as written.
  else if (words.size() == 1 && words[0] == "zstd")
    words.emplace_back("-T0");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Our own processes ignore the file-size signal; the filter program
  // starts with the disposition it expects.
  signal(SIGXFSZ, SIG_DFL);
  execvp(argv[0], argv.data());
  exec_fatal(filter_name());
}

// What every process of the chain does first: its own name in messages,
// no hook of the parent's at a fatal error, and a default SIGPIPE so that a
// filter whose reader went away ends.
static void become_child(const char* name) {
  set_program_name(name);
  fatal_exit_hook = nullptr;
  child_pid = 0;
  // Its status speaks for its own work only.
  exit_status = 0;
  signal(SIGPIPE, SIG_DFL);
}

// Waits for one process, retrying when a signal interrupts the wait; false
// on any other failure (errno tells it).
static bool wait_retrying(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0)
    if (errno != EINTR) return false;
  return true;
}

// Ends the reblocking child as the grandchild ended: by the same signal, or
// with the same exit status.
[[noreturn]] static void wait_for_grandchild(pid_t pid) {
  int status = 0;
  if (!wait_retrying(pid, &status)) {
    waitpid_error(filter_name());
    fflush(nullptr);
    _exit(2);
  }
  fflush(nullptr);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    kill(getpid(), sig);
    _exit(2);
  }
  // A filter that did its part still leaves this process's own errors.
  _exit(WEXITSTATUS(status) ? WEXITSTATUS(status) : exit_status);
}

// A local archive name: the filter may open it itself.
static bool local_archive_name_p(const char* name) { return !archive_device_for(name)->remote; }

// A pipe whose parent end the filter's own children must not inherit: a
// child holding the write end would keep its reader from ever seeing the end.
static void cloexec(int fd) {
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) call_arg_fatal("fcntl", "(pipe)");
}

// Pipe and fork for the first process of the chain. The parent keeps one
// end as the archive; the child makes the other end its standard input
// (read end) or standard output (write end). Returns 0 in the child.
static pid_t start_chain(int parent_end) {
  int parent_pipe[2];
  xpipe(parent_pipe);
  fflush(nullptr);  // what stdio holds must not be written twice
  pid_t pid = xfork();
  int child_end = 1 - parent_end;
  if (pid > 0) {
    archive_use_local();
    archive = parent_pipe[parent_end];
    cloexec(archive);
    safe_close(parent_pipe[child_end]);
    return pid;
  }
  become_child("pelk (child)");
  xdup2(parent_pipe[child_end], child_end == 0 ? STDIN_FILENO : STDOUT_FILENO);
  safe_close(parent_pipe[parent_end]);
  return 0;
}

// Runs the filter in a grandchild joined to this process by a pipe: the
// filter's output comes to this process's standard input (compressing), or
// this process's standard output feeds the filter (uncompressing).  Returns
// the grandchild's process id.
static pid_t start_filter_grandchild(bool uncompress, int inherited) {
  int child_pipe[2];
  xpipe(child_pipe);
  // The end the filter uses, and the standard stream it becomes.
  int filter_end = uncompress ? 0 : 1;
  int filter_stream = uncompress ? STDIN_FILENO : STDOUT_FILENO;
  pid_t gpid = xfork();
  if (gpid == 0) {
    become_child("pelk (grandchild)");
    xdup2(child_pipe[filter_end], filter_stream);
    safe_close(child_pipe[1 - filter_end]);
    if (inherited >= 0) safe_close(inherited);
    exec_filter(uncompress);
  }
  xdup2(child_pipe[1 - filter_end], 1 - filter_stream);
  safe_close(child_pipe[filter_end]);
  return gpid;
}

// zstd and lz4 take the zero bytes that pad the last record for the start
// of a broken frame and fail; they pass over a frame marked as one to skip.
static bool skippable_frame_filter_p() {
  std::string_view program = archive_filter();
  program = program.substr(0, program.find_first_of(" \t\n"));
  size_t slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  return program == "zstd" || program == "lz4";
}

// The 8-byte header of a skippable frame whose data is size bytes (the
// same in the zstd and lz4 frame formats).
static std::array<char, 8> skippable_frame_header(size_t size) {
  std::array<char, 8> h{'\x50', '\x2A', '\x4D', '\x18'};
  for (int i = 0; i < 4; i++) h[4 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return h;
}

pid_t sys_child_open_for_compress(const filter_record_io& io) {
  if (pid_t pid = start_chain(1)) return pid;

  const char* name = current_archive_name();
  // The local file that the parent opened (or could not open): the filter
  // writes straight into it.
  if (io.open_errno) {
    errno = io.open_errno;
    open_fatal(name);
  }
  if (io.inherited >= 0) {
    xdup2(io.inherited, STDOUT_FILENO);
    exec_filter(false);
  }
  bool to_stdout = strcmp(name, "-") == 0;
  if (to_stdout && is_regular_file(name)) exec_filter(false);

  // A device, a FIFO or a remote archive wants whole records: the filter
  // runs in a grandchild and this process reblocks its output.
  pid_t gpid = start_filter_grandchild(false, -1);

  if (to_stdout) {
    archive = STDOUT_FILENO;
  } else {
    archive = archive_open(name, O_WRONLY | O_CREAT | O_TRUNC);
    if (archive < 0) open_fatal(name);
  }

  char* buf = io.record;
  const bool skippable = skippable_frame_filter_p();
  // The part of a skippable frame's header that did not fit in the last
  // record's padding; the frame then ends with one more record.
  std::string spill;
  for (;;) {
    size_t n = 0;
    while (n < record_size) {
      ssize_t r = safe_read(STDIN_FILENO, buf + n, record_size - n);
      if (r < 0) read_fatal(filter_name());
      if (r == 0) break;
      n += static_cast<size_t>(r);
    }
    if (n == 0) break;
    if (n < record_size) {
      memset(buf + n, 0, record_size - n);
      if (skippable) {
        size_t pad = record_size - n;
        size_t covered = pad >= 8 ? pad : pad + record_size;
        std::array<char, 8> h = skippable_frame_header(covered - 8);
        size_t here = std::min(pad, h.size());
        memcpy(buf + n, h.data(), here);
        spill.assign(h.data() + here, h.size() - here);
      }
    }
    ssize_t w = io.write_record();
    if (w < 0 || static_cast<size_t>(w) != record_size) io.write_error(w);
    if (n < record_size) break;
  }
  if (!spill.empty()) {
    memset(buf, 0, record_size);
    memcpy(buf, spill.data(), spill.size());
    ssize_t w = io.write_record();
    if (w < 0 || static_cast<size_t>(w) != record_size) io.write_error(w);
  }
  // The last records may fail to reach the archive only when it is closed;
  // the parent learns of that through this process's status.
  if (archive != STDOUT_FILENO && archive_close() != 0) close_error(name);
  wait_for_grandchild(gpid);
}

pid_t sys_child_open_for_uncompress(const filter_record_io& io) {
  if (pid_t pid = start_chain(0)) return pid;

  const char* name = current_archive_name();
  bool from_stdin = strcmp(name, "-") == 0;
  if (io.inherited < 0 && !from_stdin && local_archive_name_p(name) && is_regular_file(name)) {
    int fd = open(name, O_RDONLY);
    if (fd < 0) open_fatal(name);
    xdup2(fd, STDIN_FILENO);
    exec_filter(true);
  }

  pid_t gpid = start_filter_grandchild(true, io.inherited);

  if (io.inherited >= 0) {
    archive = io.inherited;
  } else if (from_stdin) {
    archive = STDIN_FILENO;
  } else {
    archive = archive_open(name, O_RDONLY);
    if (archive < 0) open_fatal(name);
  }

  // A filter that stops reading early (it failed, or the data ended) is
  // told apart from a broken pipe here: its own status is what the parent
  // must learn, so this process waits for it instead of dying of SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  bool reader_gone = false;
  char* buf = io.record;
  io.clear_read_errors();
  // The probe's bytes are already in the buffer (this is the parent's
  // memory as it was at the fork).
  size_t pending = io.probed;
  while (!reader_gone) {
    ssize_t r = pending ? static_cast<ssize_t>(pending) : archive_read_bytes(buf, record_size);
    pending = 0;
    if (r < 0) {
      io.read_error();
      continue;
    }
    if (r == 0) break;
    for (ssize_t off = 0; off < r && !reader_gone; off += BLOCKSIZE) {
      size_t piece = static_cast<size_t>(r - off < BLOCKSIZE ? r - off : BLOCKSIZE);
      if (full_write(STDOUT_FILENO, buf + off, piece) != piece) {
        if (errno != EPIPE) write_fatal(filter_name());
        reader_gone = true;
      }
    }
  }
  safe_close(STDOUT_FILENO);
  wait_for_grandchild(gpid);
}

bool sys_wait_for_child(pid_t pid, bool eof) {
  if (pid == 0) return true;
  int status = 0;
  if (!wait_retrying(pid, &status)) {
    waitpid_error(filter_name());
    return false;
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // A reader that stopped early broke the filter's pipe on purpose.
    if (sig != SIGPIPE || eof) paxfatal(0, "Child died with signal %d", sig);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    paxfatal(0, "Child returned status %d", WEXITSTATUS(status));
  }
  return true;
}

void sys_spawn_shell() {
  const char* shell = getenv("SHELL");
  if (!shell) shell = "/bin/sh";
  fflush(nullptr);
  pid_t pid = xfork();
  if (pid == 0) {
    fatal_exit_hook = nullptr;
    signal(SIGXFSZ, SIG_DFL);
    execlp(shell, "-sh", "-i", static_cast<char*>(nullptr));
    exec_fatal(shell);
  }
  int status = 0;
  if (!wait_retrying(pid, &status)) waitpid_error(shell);
}

// ---------------------------------------------------------------------------
// Commands run for the user: --to-command, the info script and checkpoint
// commands.  Each runs as "/bin/sh -c TEXT" and learns about the run from
// PELK_* variables.

// Sets one variable, replacing an inherited value.
static void xsetenv(const char* name, const char* value) {
  if (setenv(name, value, 1) != 0) xalloc_die();
}

static void xsetenv_num(const char* name, uintmax_t value) { xsetenv(name, std::to_string(value).c_str()); }

static pelk_format (*member_format_hook)() = nullptr;

void set_member_format_hook(pelk_format (*hook)()) { member_format_hook = hook; }

// The format being read, or the one selected when none was seen yet.
static const char* env_format() {
  pelk_format read = member_format_hook ? member_format_hook() : DEFAULT_FORMAT;
  return archive_format_string(known_format_or(read, writing_format().format));
}

// What every command learns about the run.
static void run_to_env(const char* archive_name) {
  xsetenv("PELK_VERSION", PACKAGE_VERSION);
  xsetenv("PELK_ARCHIVE", archive_name ? archive_name : "");
  xsetenv_num("PELK_BLOCKING_FACTOR", static_cast<uintmax_t>(blocking_factor));
  xsetenv("PELK_FORMAT", env_format());
}

// A command's child must not run our fatal-exit work (delayed directory
// metadata) nor think it owns the filter child.
static void become_command_child() {
  fatal_exit_hook = nullptr;
  child_pid = 0;
  // The file-size signal is ignored for this process's own writes only.
  signal(SIGXFSZ, SIG_DFL);
  // The archive is ours alone: a command that kept it open (or left a
  // background job holding it) could read it or keep its reader waiting.
  if (archive > STDERR_FILENO && !archive_remote_p()) close(archive);
}

[[noreturn]] static void exec_shell(const char* command, const char* name_for_error) {
  execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
  exec_fatal(name_for_error);
}

static void time_to_env(const char* name, struct timespec t) {
  char buf[TIMESPEC_STRSIZE_BOUND];
  xsetenv(name, code_timespec(t, buf));
}

void stat_to_env(const char* file_name, int typechar, const pelk_stat_info* st) {
  run_to_env(current_archive_name());
  xsetenv_num("PELK_VOLUME", current_archive_index() + 1);
  char type[2] = {static_cast<char>(typechar), 0};
  xsetenv("PELK_FILETYPE", type);
  char mode[32];
  snprintf(mode, sizeof mode, "0%lo", static_cast<unsigned long>(st->st.st_mode & ~S_IFMT));
  xsetenv("PELK_MODE", mode);
  xsetenv("PELK_FILENAME", file_name);
  xsetenv("PELK_REALNAME", st->name.c_str());
  if (st->uname.empty())
    unsetenv("PELK_UNAME");
  else
    xsetenv("PELK_UNAME", st->uname.c_str());
  if (st->gname.empty())
    unsetenv("PELK_GNAME");
  else
    xsetenv("PELK_GNAME", st->gname.c_str());
  time_to_env("PELK_ATIME", st->atime);
  time_to_env("PELK_MTIME", st->mtime);
  time_to_env("PELK_CTIME", st->ctime);
  xsetenv_num("PELK_SIZE", static_cast<uintmax_t>(st->st.st_size));
  xsetenv_num("PELK_UID", static_cast<uintmax_t>(st->st.st_uid));
  xsetenv_num("PELK_GID", static_cast<uintmax_t>(st->st.st_gid));
  unsetenv("PELK_MINOR");
  unsetenv("PELK_MAJOR");
  unsetenv("PELK_LINKNAME");
}

// The running --to-command child and the SIGPIPE handler in force before it.
static pid_t command_pid = -1;
static constexpr int PREAD = 0, PWRITE = 1;  // ends of a pipe
static void (*saved_sigpipe)(int) = SIG_DFL;

// Forks a command's child, with what stdio holds written out first so that
// it is not written twice.  The child's id, 0 in the child, or -1 after the
// failure was reported.
static pid_t fork_command() {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) paxerror(errno, "%s: Cannot %s", "child process", "fork");
  return pid;
}

// The same with a pipe between parent and child: p[parent_end] stays with
// the parent and must not leak into later commands or filters; the parent
// ignores SIGPIPE, so that a command that stops early shows in its status,
// and *saved gets the handler to put back.  Nothing is left open and the
// handler is back when -1 is returned.
static pid_t fork_command_with_pipe(int p[2], int parent_end, void (**saved)(int)) {
  if (pipe(p) != 0) {
    paxerror(errno, "%s: Cannot %s", "child process", "pipe");
    return -1;
  }
  cloexec(p[parent_end]);
  *saved = signal(SIGPIPE, SIG_IGN);
  pid_t pid = fork_command();
  if (pid < 0) {
    int e = errno;
    close(p[PREAD]);
    close(p[PWRITE]);
    signal(SIGPIPE, *saved);
    errno = e;
  }
  return pid;
}

int sys_exec_command(const char* file_name, int typechar, const pelk_stat_info* st) {
  int p[2];
  pid_t pid = fork_command_with_pipe(p, PWRITE, &saved_sigpipe);
  if (pid < 0) return -1;
  if (pid == 0) {
    become_command_child();
    xdup2(p[PREAD], STDIN_FILENO);
    close(p[PWRITE]);
    stat_to_env(file_name, typechar, st);
    exec_shell(to_command_option, file_name);
  }
  command_pid = pid;
  close(p[PREAD]);
  return p[PWRITE];
}

void sys_wait_command() {
  if (command_pid < 0) return;
  signal(SIGPIPE, saved_sigpipe);
  int status = 0;
  if (!wait_retrying(command_pid, &status)) {
    command_pid = -1;
    waitpid_error(to_command_option);
    return;
  }
  unsigned long pid = static_cast<unsigned long>(command_pid);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0 && !ignore_command_error_option)
      paxerror(0, "%lu: Child returned status %d", pid, WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    // Killed, it may have left the member's data unread: the member failed.
    if (ignore_command_error_option)
      paxwarn(0, "%lu: Child terminated on signal %d", pid, WTERMSIG(status));
    else
      paxerror(0, "%lu: Child terminated on signal %d", pid, WTERMSIG(status));
  } else {
    paxerror(0, "%lu: Child terminated on unknown reason", pid);
  }
  command_pid = -1;
}

int sys_exec_info_script(std::string& archive_name, int volume_number) {
  int p[2];
  void (*saved)(int) = SIG_DFL;
  pid_t pid = fork_command_with_pipe(p, PREAD, &saved);
  if (pid < 0) return -1;
  if (pid == 0) {
    become_command_child();
    run_to_env(archive_name.c_str());
    xsetenv_num("PELK_VOLUME", static_cast<uintmax_t>(volume_number));
    xsetenv("PELK_SUBCOMMAND", subcommand_string(subcommand_option));
    xsetenv_num("PELK_FD", static_cast<uintmax_t>(p[PWRITE]));
    close(p[PREAD]);
    exec_shell(info_script_option, info_script_option);
  }
  close(p[PWRITE]);

  // The whole output is drained, so that a script writing more than the
  // pipe holds cannot block while we wait for it; the first line counts.
  std::string line;
  bool line_done = false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(p[PREAD], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && !line_done; i++) {
      if (buf[i] == '\n')
        line_done = true;
      else
        line += buf[i];
    }
  }
  close(p[PREAD]);

  int status = 0;
  if (!wait_retrying(pid, &status)) {
    int e = errno;
    signal(SIGPIPE, saved);
    errno = e;
    waitpid_error(info_script_option);
    return -1;
  }
  signal(SIGPIPE, saved);
  if (!WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == 0 && !line.empty()) archive_name = line;
  return WEXITSTATUS(status);
}

void sys_exec_checkpoint_script(const char* script, const char* archive_name, unsigned checkpoint_number) {
  pid_t pid = fork_command();
  if (pid < 0) return;
  if (pid == 0) {
    become_command_child();
    run_to_env(archive_name);
    xsetenv_num("PELK_CHECKPOINT", static_cast<uintmax_t>(checkpoint_number));
    xsetenv("PELK_SUBCOMMAND", subcommand_string(subcommand_option));
    exec_shell(script, script);
  }
  int status;
  if (!wait_retrying(pid, &status)) waitpid_error(script);
}
