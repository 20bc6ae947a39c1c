/*
 * Checks the progress line: amount, mean rate and, unless the total is -1, percentage and time
 * left; 597MiB remaining at 3.0MiB/s is 199 seconds, or 3:19.
 */
#include <gtest/gtest.h>

#include "progress.h"

TEST(Progress, LineText) {
  struct {
    off_t done, total;
    double seconds;
    const char* text;
  } cases[] = {
      {0, -1, 0, "0B  0B/s"},
      {10 << 20, -1, 2, "10MiB  5.0MiB/s"},
      {5 << 20, 10 << 20, 1, "5.0MiB  5.0MiB/s   50%  0:01 left"},
      {3 << 20, 600 << 20, 1, "3.0MiB  3.0MiB/s    0%  3:19 left"},
      {12 << 20, 10 << 20, 1, "12MiB  12MiB/s  100%  0:00 left"},  // more read than the file held
  };
  for (const auto& c : cases) EXPECT_EQ(progress_text(c.done, c.total, c.seconds), c.text) << c.done;
}
