/*
 * Checks who owns a pipe descriptor held in unique_fd by asking the kernel, through fcntl, whether
 * its number is still open after a move, the end of a scope, an explicit close or a release.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "kuv/sysio.h"

namespace {

bool open_p(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnEveryWayOut) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    unique_fd a(p[0]);
    unique_fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), p[0]);
  }
  EXPECT_FALSE(open_p(p[0]));

  unique_fd w(p[1]);
  EXPECT_EQ(w.close(), 0);
  EXPECT_FALSE(open_p(p[1]));
  EXPECT_EQ(w.close(), 0);  // nothing held any more

  ASSERT_EQ(pipe(p), 0);
  int kept;
  {
    unique_fd r(p[0]);
    kept = r.release();
  }
  EXPECT_TRUE(open_p(kept));
  close(kept);
  close(p[1]);
}

}  // namespace
