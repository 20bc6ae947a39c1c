// The --progress line.  It is drawn on standard error only when that is a
// terminal, redrawn at most four times a second, and erased before any
// diagnostic and at the end of the run, so it never mixes with other output.
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "buffer.h"
#include "common.h"
#include "paxerror.h"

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

// The total is known when reading an uncompressed regular file: its size.
static off_t known_total(bool writing) {
  if (writing || use_compress_program_option || !S_ISREG(archive_stat.st_mode)) return -1;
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
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  shown = true;
}
