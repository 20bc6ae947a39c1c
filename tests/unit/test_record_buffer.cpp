// The record buffer's positions when it seeks forward and moves back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive_device.h"
#include "buffer.h"
#include "common.h"
#include "header_block.h"
#include "volume_names.h"

namespace {

// A scratch archive of `records` records of 20 blocks; every block holds its
// own ordinal as text, so a test can tell where the buffer stands.
class RecordBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelk-buffer-XXXXXX";
    fd_ = mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
    blocking_factor = 20;
    record_size = 20 * BLOCKSIZE;
    archive_name_array = {path_};
    archive_names = 1;
    reset_archive_names();
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  void fill(int records) {
    for (int i = 0; i < records * blocking_factor; i++) {
      char b[BLOCKSIZE] = {};
      snprintf(b, sizeof b, "block %d", i);
      ASSERT_EQ(write(fd_, b, sizeof b), BLOCKSIZE);
    }
  }
  static std::string text(union block* b) { return b ? std::string(b->buffer) : "(end)"; }

  int fd_ = -1;
  std::string path_;
};

TEST_F(RecordBuffer, SeekingSkipsWholeRecordsAndKeepsTheCounts) {
  fill(10);
  open_archive(ACCESS_READ);
  EXPECT_TRUE(seekable_archive_p());
  union block* b = find_next_block();
  ASSERT_EQ(text(b), "block 0");
  set_next_block_after(b + 4);  // five blocks used, 15 left in this record

  // Data of 100 blocks: the 15 left here and four whole records are passed
  // by seeking; the last five blocks must be read.
  off_t skipped = seek_archive(100 * BLOCKSIZE);
  EXPECT_EQ(skipped, 15 + 4 * 20);
  EXPECT_EQ(archive_stats().records_read, 1 + 4);
  EXPECT_EQ(current_block_ordinal(), 100);
  b = find_next_block();
  EXPECT_EQ(text(b), "block 100");
  EXPECT_EQ(current_block_ordinal(), 100);
  EXPECT_EQ(archive_stats().records_read, 6);

  // Less than the rest of the record: nothing to seek.
  EXPECT_EQ(seek_archive(10 * BLOCKSIZE), 0);
  close_archive();
}

TEST_F(RecordBuffer, RecordsReadManyAtATimeKeepTheirOrdinals) {
  // Records read ahead are handed out one by one; a seek passes over what
  // is in memory or moves the file past it, and the counts are those of
  // reading record by record.
  fill(100);
  open_archive(ACCESS_READ);
  for (int used : {19, 1, 18}) {
    union block* b = find_next_block();
    ASSERT_EQ(text(b), "block " + std::to_string(current_block_ordinal()));
    set_next_block_after(b + used - 1);
  }
  EXPECT_EQ(current_block_ordinal(), 38);
  EXPECT_EQ(archive_stats().records_read, 2);
  // Within what was read ahead, then well past it.
  for (off_t blocks : {20 * 10 + 2, 20 * 60 + 2}) {
    set_next_block_after(find_next_block());
    off_t before = current_block_ordinal();
    off_t skipped = seek_archive(blocks * BLOCKSIZE);
    ASSERT_GT(skipped, 0);
    union block* b = find_next_block();
    EXPECT_EQ(text(b), "block " + std::to_string(before + skipped));
    EXPECT_EQ(archive_stats().records_read, (before + skipped) / 20 + 1);
    set_next_block_after(b + (blocks - skipped) - 1);
  }
  // A piece of data may span the records behind the current one.
  union block* b = find_next_block();
  size_t run = run_space_after(b);
  EXPECT_GT(run, available_space_after(b));
  EXPECT_LE(run, largest_data_piece());
  off_t at = current_block_ordinal();
  set_next_block_after_run(b + run / BLOCKSIZE - 1);
  EXPECT_EQ(current_block_ordinal(), at + static_cast<off_t>(run / BLOCKSIZE));
  EXPECT_EQ(text(find_next_block()), "block " + std::to_string(at + run / BLOCKSIZE));
  close_archive();
}

TEST_F(RecordBuffer, SeekingPastTheEndReadsUpToTheEnd) {
  // Data said to run past the end of the file is cut short: no seek, so the
  // reader meets the end where the file ends (and an appending run writes
  // there, not after a hole).
  fill(3);
  open_archive(ACCESS_READ);
  union block* b = find_next_block();
  set_next_block_after(b);
  EXPECT_EQ(seek_archive(200 * BLOCKSIZE), 0);
  EXPECT_EQ(lseek(archive, 0, SEEK_CUR), static_cast<off_t>(record_size));
  EXPECT_EQ(text(find_next_block()), "block 1");
  // Reaching exactly the end is still a seek.
  EXPECT_EQ(seek_archive(59 * BLOCKSIZE), 19 + 2 * 20);
  EXPECT_EQ(find_next_block(), nullptr);
  EXPECT_TRUE(archive_hit_eof_p());
  close_archive();
}

TEST_F(RecordBuffer, ShortLastRecordIsNotSeekedOver) {
  // A record that came up short is the end of the data: a seek from inside
  // it would land off the record boundaries.  The caller reads on and meets
  // the end instead.
  fill(1);
  char b3[3 * BLOCKSIZE] = {};
  ASSERT_EQ(write(fd_, b3, sizeof b3), static_cast<ssize_t>(sizeof b3));
  open_archive(ACCESS_READ);
  union block* b;
  for (int i = 0; i < blocking_factor; i++) set_next_block_after(find_next_block());
  b = find_next_block();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(record_block_count(), 3u);
  set_next_block_after(b);
  EXPECT_EQ(seek_archive(100 * BLOCKSIZE), 0);
  EXPECT_EQ(current_block_ordinal(), 21);
  close_archive();
}

TEST_F(RecordBuffer, BackspaceMovesBackOneRecordOnAFile) {
  fill(2);
  open_archive(ACCESS_UPDATE);
  ASSERT_EQ(text(find_next_block()), "block 0");
  EXPECT_EQ(lseek(archive, 0, SEEK_CUR), static_cast<off_t>(record_size));
  testing::internal::CaptureStderr();
  backspace_output();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lseek(archive, 0, SEEK_CUR), 0);
  close_archive();
}

TEST_F(RecordBuffer, BackspaceOnAPipeWarnsAndZeroesTheOldBlocks) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string name = "/proc/self/fd/" + std::to_string(p[0]);
  archive_name_array = {name};
  char b[BLOCKSIZE] = "old member";
  for (int i = 0; i < blocking_factor; i++) ASSERT_EQ(write(p[1], b, sizeof b), BLOCKSIZE);
  close(p[1]);

  open_archive(ACCESS_READ);
  union block* first = find_next_block();
  ASSERT_EQ(text(first), "old member");
  set_output_start(first + 2);
  testing::internal::CaptureStderr();
  backspace_output();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot backspace archive file; it may be unreadable without -i"), std::string::npos) << err;
  EXPECT_EQ(text(first), "");
  EXPECT_EQ(text(first + 1), "");
  EXPECT_EQ(text(first + 2), "old member");
  set_output_start(nullptr);
  close_archive();
  close(p[0]);
}

TEST_F(RecordBuffer, ResetEofTurnsTheBufferToWriting) {
  fill(1);
  open_archive(ACCESS_UPDATE);
  union block* b;
  while ((b = find_next_block())) set_next_block_after(b);
  ASSERT_TRUE(archive_hit_eof_p());
  reset_eof();
  EXPECT_FALSE(archive_hit_eof_p());
  EXPECT_EQ(archive_access_mode(), ACCESS_WRITE);
  b = find_next_block();
  ASSERT_NE(b, nullptr);
  strcpy(b->buffer, "appended");
  set_next_block_after(b);
  close_archive();

  // The appended record follows the one that was there.
  EXPECT_EQ(lseek(fd_, 0, SEEK_END), static_cast<off_t>(2 * record_size));
  char got[BLOCKSIZE];
  ASSERT_EQ(pread(fd_, got, sizeof got, static_cast<off_t>(record_size)), BLOCKSIZE);
  EXPECT_STREQ(got, "appended");
  EXPECT_EQ(archive_stats().records_written, 1);
}

// The totals, also from inside a signal handler, where they must do without
// stdio and the allocator.
TEST(Totals, LinesBySubcommand) {
  struct {
    int subcommand;
    off_t read, skipped;
    double written;
    const char* text;
  } cases[] = {
      {LIST_SUBCOMMAND, 1, 0, 0, "Total bytes read: 10240 (10KiB, ?/s)\n"},
      {CREATE_SUBCOMMAND, 0, 0, 1536, "Total bytes written: 1536 (1.5KiB, ?/s)\n"},
      {DELETE_SUBCOMMAND, 3, 1, 30720,
       "Total bytes read: 30720 (30KiB, ?/s)\nTotal bytes written: 30720 (30KiB, ?/s)\n"
       "Total bytes deleted: -10240\n"},
      {TEST_LABEL_SUBCOMMAND, 1, 0, 0, ""},
  };
  for (auto& c : cases) {
    subcommand_option = c.subcommand;
    record_size = 10240;
    set_archive_stats({.records_read = c.read, .records_skipped = c.skipped, .bytes_written = c.written});
    testing::internal::CaptureStderr();
    print_total_stats();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text) << c.subcommand;
  }
  subcommand_option = UNKNOWN_SUBCOMMAND;
  set_archive_stats({});
}

void totals_on_signal(int) { print_total_stats(); }

TEST(Totals, FromASignalHandler) {
  subcommand_option = LIST_SUBCOMMAND;
  record_size = 10240;
  set_archive_stats({.records_read = 2, .duration = 2});
  struct sigaction act = {}, old = {};
  act.sa_handler = totals_on_signal;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &act, &old), 0);
  errno = EINTR;
  testing::internal::CaptureStderr();
  raise(SIGUSR2);
  int saved = errno;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Total bytes read: 20480 (20KiB, 10KiB/s)\n");
  EXPECT_EQ(saved, EINTR);
  sigaction(SIGUSR2, &old, nullptr);
  subcommand_option = UNKNOWN_SUBCOMMAND;
  set_archive_stats({});
}

}  // namespace
