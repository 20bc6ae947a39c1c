// The --progress line.  It is drawn on standard error only when that is a
// terminal, redrawn at most four times a second, and erased before any
// diagnostic and at the end of the run, so it never mixes with other output.
#include "progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "archive_device.h"
#include "buffer.h"
#include "common.h"
#include "header_block.h"
#include "kuv/sysio.h"
#include "names.h"
#include "paxerror.h"
#include "system.h"

static bool shown = false;         // a line is on the terminal now
static int tty_state = -1;         // -1 not asked yet, 0 not a terminal, 1 a terminal
static struct timespec started {};
static struct timespec last_draw {};

static double seconds_between(const struct timespec& a, const struct timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

std::string progress_text(off_t done, off_t total, double seconds) {
  std::string text = human_readable_size(static_cast<uintmax_t>(done < 0 ? 0 : done));
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  text += "  ";
  text += human_readable_size(static_cast<uintmax_t>(rate));
  text += "/s";
  if (total > 0) {
    off_t shown_done = done < total ? done : total;
    char buf[64];
    snprintf(buf, sizeof buf, "  %3d%%", static_cast<int>(static_cast<double>(shown_done) * 100.0 / static_cast<double>(total)));
    text += buf;
    if (rate > 0) {
      long left = static_cast<long>(static_cast<double>(total - shown_done) / rate + 0.5);
      snprintf(buf, sizeof buf, "  %ld:%02ld left", left / 60, left % 60);
      text += buf;
    }
  }
  return text;
}

void progress_erase() {
  if (!shown) return;
  // The escape clears to the end of the line on every terminal in use.
  static const char erase[] = "\r\033[K";
  ssize_t ignored = write(STDERR_FILENO, erase, sizeof erase - 1);
  (void)ignored;
  shown = false;
}

static void erase_at_exit() { progress_erase(); }

// What creating is expected to write, from the walk of the names.
static off_t planned_total = -1;

// A member's share of the archive: its header and its data in whole blocks.
static off_t member_estimate(const struct stat& st) {
  off_t size = S_ISREG(st.st_mode) ? st.st_size : 0;
  return BLOCKSIZE + (size + BLOCKSIZE - 1) / BLOCKSIZE * BLOCKSIZE;
}

// The estimate of a name and, for a directory, of everything below it.  The
// walk goes by descriptor and never follows a link that creating would not.
static off_t estimate_tree(int dirfd, const char* name, int depth) {
  struct stat st;
  if (fstatat(dirfd, name, &st, dereference_option ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return 0;
  off_t total = member_estimate(st);
  if (!S_ISDIR(st.st_mode) || !recursion_option || depth > 512) return total;
  unique_fd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dereference_option ? 0 : O_NOFOLLOW)));
  if (!fd) return total;
  unique_dir dir(fdopendir(fd.get()));
  if (!dir) return total;
  int dir_fd = fd.release();  // the stream owns it now
  while (const dirent* e = readdir(dir.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    total += estimate_tree(dir_fd, e->d_name, depth + 1);
  }
  return total;
}

namespace {
struct plan_walk {
  int dirfd = AT_FDCWD;
  off_t total = 0;
  bool lost = false;  // a directory change could not be followed
};
}  // namespace

static void plan_entry(name_entry_kind kind, const char* text, void* data) {
  auto* w = static_cast<plan_walk*>(data);
  if (w->lost) return;
  if (kind == NAME_ENTRY_CHDIR) {
    int fd = openat(w->dirfd, text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w->dirfd != AT_FDCWD) close(w->dirfd);
    w->dirfd = fd;
    if (fd < 0) w->lost = true;
    return;
  }
  if (*text) w->total += estimate_tree(w->dirfd, text, 0);
}

void progress_plan_create() {
  if (!progress_option || !isatty(STDERR_FILENO)) return;
  // An incremental dump stores only what changed: the walk would not tell.
  if (incremental_option || listed_incremental_option) return;
  plan_walk w;
  name_array_visit(plan_entry, &w);
  if (w.dirfd != AT_FDCWD && w.dirfd >= 0) close(w.dirfd);
  if (w.lost || w.total == 0) return;
  planned_total = w.total + 2 * BLOCKSIZE;  // the end-of-archive blocks
}

// The total is known when reading an uncompressed regular file (its size)
// and when creating after the walk of the names.
static off_t known_total(bool writing) {
  if (writing) return subcommand_option == CREATE_SUBCOMMAND ? planned_total : -1;
  if (archive_filter() || !S_ISREG(archive_stat.st_mode)) return -1;
  return archive_stat.st_size;
}

void progress_record(bool writing) {
  if (!progress_option) return;
  if (tty_state < 0) {
    tty_state = isatty(STDERR_FILENO) ? 1 : 0;
    if (tty_state) {
      clock_gettime(CLOCK_MONOTONIC, &started);
      before_diagnostic_hook = progress_erase;
      atexit(erase_at_exit);
    }
  }
  if (!tty_state) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (shown && seconds_between(last_draw, now) < 0.25) return;
  last_draw = now;
  std::string line = "\r" + progress_text(current_block_ordinal() * BLOCKSIZE, known_total(writing),
                                          seconds_between(started, now));
  line += "\033[K";
  flush_listing();
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  shown = true;
}
