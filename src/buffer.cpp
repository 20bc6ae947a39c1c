// The record buffer.
#include "buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive_device.h"
#include "common.h"
#include "header_block.h"
#include "kuv/backupfile.h"
#include "kuv/quotearg.h"
#include "kuv/sysio.h"
#include "misc.h"
#include "paxerror.h"
#include "system.h"
#include "tapeio.h"
#include "tempfile.h"
#include "volume_names.h"

// The two records, page-aligned so that devices and direct reads take them
// as they are.
struct aligned_free {
  void operator()(void* p) const { std::free(p); }
};
static std::unique_ptr<union block, aligned_free> record_buffer[2];
static size_t record_buffer_size;  // bytes allocated for each record

static int read_error_count;

static archive_statistics stats;
static struct timespec last_stat_time {};  // the last update of the duration

const archive_statistics& archive_stats() { return stats; }
void set_records_skipped(off_t records) { stats.records_skipped = records; }
void next_volume_statistics() {
  stats.prev_written += stats.bytes_written;
  stats.bytes_written = 0;
}
void set_archive_stats(const archive_statistics& s) { stats = s; }

// The current record.  record_end is one past its last valid block (a short
// record ends early); record_start_block is the archive ordinal of its first
// block, counted from the start of the first volume and never reset.
static union block* record_start = nullptr;
static union block* record_end = nullptr;
static union block* current_block = nullptr;
static off_t record_start_block = 0;
static int record_index = 0;  // which of the two records is current

static bool seekable_archive = false;
static bool dev_null_output = false;
static int access_mode_current = ACCESS_READ;
// Set by appending: the next flush turns reading into writing, and the new
// data starts at output_start within the current record.
static bool time_to_start_writing = false;
static union block* output_start = nullptr;
// Updating through standard input and output: every record read is first
// written to standard output.
static bool write_archive_to_stdout = false;
static bool hit_eof = false;
// The bytes of a block cut short where the data ended; they are never
// handed out.
static size_t partial_bytes = 0;
// Keep reading until a record is full (forced for pipes and filters).
static bool read_full_records = false;

static void (*record_hook)(bool writing) = nullptr;
static volume_hooks volume;
static bool (*verify_hook)() = nullptr;

static void (*flush_read_ptr)() = nullptr;
static void (*flush_write_ptr)(size_t level) = nullptr;

static void note_decimal_point();

// On regular files and pipes records move several at a time.  The first
// record buffer holds a run of records; the current record steps through
// it, and the whole run is read, or written, with one call.  The records
// themselves (their size, their count, short ones, the padding of the
// last) are what they would be one at a time.  Tapes and other devices,
// remote archives and multi-volume archives move one record per call.
static constexpr size_t run_bytes_wanted = 256 * 1024;
// Records the run holds (1: records move one by one).
static size_t run_records = 1;
static bool run_reads = false;
static bool run_writes = false;
// Writing: records of the run before the current one, handed over but not
// yet written.
static size_t queued_records = 0;
// Reading: bytes read beyond the current record, from ahead_start on.
static char* ahead_start = nullptr;
static size_t ahead_bytes = 0;

static size_t run_records_for(size_t size) {
  size_t n = (run_bytes_wanted + size - 1) / size;
  return n ? n : 1;
}

static void allocate_record(int index) {
  if (record_buffer[index] && record_buffer_size == record_size) return;
  if (record_buffer_size != record_size) {
    record_buffer[0].reset();
    record_buffer[1].reset();
    record_buffer_size = record_size;
    run_records = run_records_for(record_size);
  }
  long page = sysconf(_SC_PAGESIZE);
  if (page < BLOCKSIZE) page = BLOCKSIZE;
  // The first buffer has room for a run; its pages are touched only when
  // records are moved a run at a time.
  size_t bytes = index == 0 ? run_records * record_size : record_size;
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<size_t>(page), bytes) != 0) xalloc_die();
  record_buffer[index].reset(static_cast<union block*>(p));
}

static union block* run_start() { return record_buffer[0].get(); }
static union block* run_end() { return run_start() + run_records * static_cast<size_t>(blocking_factor); }

union block* record_first_block() { return record_start; }
size_t record_block_count() { return static_cast<size_t>(record_end - record_start); }
size_t blocks_left_in_record() { return static_cast<size_t>(record_end - current_block); }
off_t record_start_ordinal() { return record_start_block; }
int archive_access_mode() { return access_mode_current; }
bool archive_hit_eof_p() { return hit_eof; }
size_t partial_block_bytes() { return partial_bytes; }
bool seekable_archive_p() { return seekable_archive; }
void set_seekable_archive(bool seekable) { seekable_archive = seekable; }
bool dev_null_output_p() { return dev_null_output; }
void set_dev_null_output(bool null_output) { dev_null_output = null_output; }

void set_record_hook(void (*hook)(bool writing)) { record_hook = hook; }
void set_volume_hooks(const volume_hooks& hooks) { volume = hooks; }
void set_verify_hook(bool (*hook)()) { verify_hook = hook; }

void set_flush_steps(void (*read_step)(), void (*write_step)(size_t level)) {
  flush_read_ptr = read_step;
  flush_write_ptr = write_step;
}

void init_buffer() {
  allocate_record(record_index);
  record_start = record_buffer[record_index].get();
  current_block = record_start;
  record_end = record_start + blocking_factor;
}

void clear_read_error_count() { read_error_count = 0; }

// Where write_records_at puts the records being written; -1 while records
// go to the handle's own position.  They pass the write step one by one and
// go out together, in one positioned write with the last of them.
static off_t write_offset = -1;
// The new archive that a rewrite beside the original writes to.
static std::unique_ptr<replacement_file> rewrite_file;
static const union block* positioned_first = nullptr;
static size_t positioned_count = 0;
static size_t positioned_done = 0;

// Appending to a local regular file: the two blocks at the append point
// (where the old end-of-archive blocks were) go out as zeros with the rest
// and are written for real only when the archive is closed, after
// everything behind them, the first last.  Until then a reader (and a run
// killed before) finds the old end there and the old archive whole.
static off_t append_point = -1;  // armed until the writes have passed both blocks
static off_t held_offset = -1;   // where the held blocks go
static block held_blocks[2];
static bool held[2];

// archive_write_bytes, holding back the blocks at the append point that
// the write covers.
static size_t write_bytes_holding(const void* from, size_t count) {
  if (append_point < 0) return archive_write_bytes(from, count);
  off_t here = archive_lseek(0, SEEK_CUR);
  if (here < 0) {
    append_point = -1;
    return archive_write_bytes(from, count);
  }
  // The blocks are the buffer's own, lent here as const.
  char* data = const_cast<char*>(static_cast<const char*>(from));
  char* taken[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; i++) {
    off_t at = append_point + i * BLOCKSIZE - here;
    if (held[i] || at < 0 || at + BLOCKSIZE > static_cast<off_t>(count) || at % BLOCKSIZE) continue;
    taken[i] = data + at;
    memcpy(held_blocks[i].buffer, taken[i], BLOCKSIZE);
    memset(taken[i], 0, BLOCKSIZE);
    held[i] = true;
    held_offset = append_point;
  }
  if (here + static_cast<off_t>(count) >= append_point + 2 * BLOCKSIZE) append_point = -1;
  size_t done = archive_write_bytes(from, count);
  for (int i = 0; i < 2; i++)
    if (taken[i]) memcpy(taken[i], held_blocks[i].buffer, BLOCKSIZE);
  return done;
}

// Writes the held blocks in their places with one call (which a kill does
// not cut), or the second first: until the first is written the old end
// stays in front of the new members.
static void write_held_blocks() {
  append_point = -1;
  if (held_offset < 0) return;
  if (held[0] && held[1]) {
    held[0] = held[1] = false;
    if (archive_device_in_use()->write_at(archive, held_blocks, sizeof held_blocks, held_offset) != sizeof held_blocks)
      archive_write_error(-1);
  }
  for (int i = 1; i >= 0; i--) {
    if (!held[i]) continue;
    held[i] = false;
    off_t at = held_offset + i * BLOCKSIZE;
    if (archive_device_in_use()->write_at(archive, held_blocks[i].buffer, BLOCKSIZE, at) != BLOCKSIZE)
      archive_write_error(-1);
  }
  held_offset = -1;
}

// Writes records from from on (the first of the run, or at offset when that
// is not negative), of which counted were counted as written when they were
// queued; returns the bytes of the first record not
// written whole (record_size when all went out).  Records counted that did
// not reach the archive are taken off the counts, so that the totals and
// the error tell what writing record by record would have told.
static size_t write_run(const union block* from, size_t records, size_t counted, off_t offset) {
  size_t bytes = records * record_size;
  size_t done = offset < 0   ? write_bytes_holding(from, bytes)
                : rewrite_file ? local_archive_device.write_at(rewrite_file->fd(), from, bytes, offset)
                               : archive_device_in_use()->write_at(archive, from, bytes, offset);
  queued_records = 0;
  if (done == bytes) return record_size;
  int e = errno;
  size_t whole = done / record_size;
  if (whole < counted) {
    stats.records_written -= static_cast<off_t>(counted - whole);
    stats.bytes_written -= static_cast<double>((counted - whole) * record_size);
  }
  errno = e;
  return done - whole * record_size;
}

ssize_t write_archive_record() {
  if (write_offset >= 0) {
    if (++positioned_done < positioned_count) return static_cast<ssize_t>(record_size);
    return static_cast<ssize_t>(write_run(positioned_first, positioned_count, positioned_count - 1, write_offset));
  }
  if (run_writes && record_index == 0) {
    // The current record joins the run; the run goes out once it is full.
    size_t records = static_cast<size_t>(record_start - run_start()) / static_cast<size_t>(blocking_factor) + 1;
    if (records < run_records) {
      queued_records = records;
      return static_cast<ssize_t>(record_size);
    }
    // The current record is counted by the caller once it is out.
    return static_cast<ssize_t>(write_run(run_start(), records, records - 1, -1));
  }
  return static_cast<ssize_t>(write_bytes_holding(record_start, record_size));
}

// After a record was handed to the write step: the next record is the
// next free one of the run.
static void step_through_run() {
  if (!run_writes || record_index != 0) return;
  record_start = run_start() + queued_records * static_cast<size_t>(blocking_factor);
  current_block = record_start;
  record_end = record_start + blocking_factor;
}

// Writes the records queued in the run, before the archive is closed or
// read back; the current record is empty then.
static void write_queued_records() {
  if (!queued_records) return;
  errno = 0;
  size_t status = write_run(run_start(), queued_records, queued_records, -1);
  if (status != record_size) archive_write_error(static_cast<ssize_t>(status));
  step_through_run();
}

// ---------------------------------------------------------------------------
// Blocks.

union block* find_next_block() {
  if (current_block < record_end) return current_block;
  if (hit_eof) return nullptr;
  flush_archive();
  if (current_block == record_end) {
    hit_eof = true;
    return nullptr;
  }
  return current_block;
}

void set_next_block_after(union block* b) {
  // b may point anywhere inside the last block done (at the last byte
  // copied, say), so go by the block that holds it.
  ptrdiff_t offset = reinterpret_cast<char*>(b) - reinterpret_cast<char*>(record_start);
  union block* next = record_start + offset / BLOCKSIZE + 1;
  if (next > current_block) current_block = next;
  // Moving past the valid blocks would hand out data that was never read.
  if (current_block > record_end) abort();
}

size_t available_space_after(union block* b) { return static_cast<size_t>(record_end - b) * BLOCKSIZE; }

size_t run_space_after(union block* b) {
  size_t here = available_space_after(b);
  if (record_index != 0 || record_end != record_start + blocking_factor) return here;
  if (run_writes && access_mode_current == ACCESS_WRITE) return static_cast<size_t>(run_end() - b) * BLOCKSIZE;
  if (run_reads && access_mode_current == ACCESS_READ && ahead_start == reinterpret_cast<char*>(record_end))
    return here + ahead_bytes / record_size * record_size;
  return here;
}

void set_next_block_after_run(union block* b) {
  // Each record passed on the way is finished as find_next_block would
  // finish it; the next one lies right behind it in the run.
  while (b >= record_end) {
    current_block = record_end;
    flush_archive();
  }
  set_next_block_after(b);
}

size_t largest_data_piece() { return run_records_for(record_size) * record_size; }

off_t current_block_ordinal() { return record_start_block + (current_block - record_start); }

// ---------------------------------------------------------------------------
// Reading.

void archive_read_error() {
  read_error(current_archive_name());
  if (record_start_block == 0) paxfatal(0, "At beginning of tape, quitting now");
  // Twelve failures in a row on one record: the medium is not coming back.
  if (read_error_count++ > 10) paxfatal(0, "Too many errors, quitting");
}

static bool device_p() { return S_ISCHR(archive_stat.st_mode) || S_ISBLK(archive_stat.st_mode); }

// A read returned n bytes, fewer than a record.
static void short_read(size_t n) {
  size_t left = record_size - n;
  char* more = reinterpret_cast<char*>(record_start) + n;

  if (left % BLOCKSIZE == 0 && n > 0 && verbose_option && record_start_block == 0 && device_p()) {
    unsigned long blocks = n / BLOCKSIZE;
    paxwarn(0, blocks == 1 ? "Record size = %lu block" : "Record size = %lu blocks", blocks);
  }

  // Keep reading while the record ends inside a block, or while it is
  // short and whole records are wanted; the loop stops at end of data.
  ssize_t status = static_cast<ssize_t>(n);
  while (left % BLOCKSIZE != 0 || (left && status && read_full_records)) {
    status = archive_read_bytes(more, left);
    while (status < 0) {
      archive_read_error();
      status = archive_read_bytes(more, left);
    }
    if (status == 0) break;
    if (!read_full_records) {
      unsigned long had = record_size - left;
      paxfatal(0, had == 1 ? "Unaligned block (%lu byte) in archive" : "Unaligned block (%lu bytes) in archive",
               had);
    }
    left -= static_cast<size_t>(status);
    more += status;
  }

  size_t got = record_size - left;
  record_end = record_start + got / BLOCKSIZE;
  if (got) partial_bytes = got % BLOCKSIZE;
  // An empty read found the end of the data, not a record.
  if (got) stats.records_read++;
}

void begin_record_read() {
  if (record_hook) record_hook(false);
  read_error_count = 0;

  if (write_archive_to_stdout && record_start_block != 0) {
    size_t n = full_write(STDOUT_FILENO, record_start, record_size);
    if (n != record_size) archive_write_error(static_cast<ssize_t>(n));
  }
}

// Reads the next record out of the run: from the bytes read ahead when they
// hold a whole record, else by reading the run again behind what is left
// of them.  A run that comes up short is a short read of this record.
static void read_run_record() {
  if (ahead_bytes >= record_size) {
    record_start = reinterpret_cast<union block*>(ahead_start);
    ahead_start += record_size;
    ahead_bytes -= record_size;
    current_block = record_start;
    record_end = record_start + blocking_factor;
    stats.records_read++;
    return;
  }
  char* base = reinterpret_cast<char*>(run_start());
  size_t have = ahead_bytes;
  if (have && ahead_start != base) memmove(base, ahead_start, have);
  ahead_start = nullptr;
  ahead_bytes = 0;
  record_start = run_start();
  current_block = record_start;
  record_end = record_start + blocking_factor;
  ssize_t status;
  for (;;) {
    status = archive_read_bytes(base + have, run_records * record_size - have);
    if (status >= 0) break;
    archive_read_error();
  }
  size_t total = have + static_cast<size_t>(status);
  if (total >= record_size) {
    ahead_start = base + record_size;
    ahead_bytes = total - record_size;
    stats.records_read++;
    return;
  }
  short_read(total);
}

bool read_archive_record(bool stop_at_volume_end) {
  if (run_reads && record_index == 0 && !stop_at_volume_end) {
    read_run_record();
    return true;
  }
  ssize_t status;
  for (;;) {
    status = archive_read_bytes(record_start, record_size);
    if (stop_at_volume_end && (status == 0 || (status < 0 && errno == ENOSPC))) return false;
    if (status >= 0) break;
    archive_read_error();
  }
  if (static_cast<size_t>(status) == record_size) {
    record_end = record_start + blocking_factor;
    stats.records_read++;
    return true;
  }
  short_read(static_cast<size_t>(status));
  return true;
}

void simple_flush_read() {
  begin_record_read();
  read_archive_record(false);
}

void flush_read() { (flush_read_ptr ? flush_read_ptr : simple_flush_read)(); }

// ---------------------------------------------------------------------------
// Writing.

void archive_write_error(ssize_t status) {
  // A filter that went away broke the pipe; why it went is the news.
  if (child_pid && errno == EPIPE) {
    int e = errno;
    archive_close();
    archive = -1;
    pid_t pid = child_pid;
    child_pid = 0;
    sys_wait_for_child(pid, true);
    errno = e;
  }
  if (totals_option) {
    int e = errno;
    flush_listing();
    print_total_stats();
    errno = e;
  }
  write_fatal_details(current_archive_name(), status, record_size);
}

size_t write_record_for_flush() {
  if (record_hook) record_hook(true);
  if (tape_length_option && tape_length_option <= stats.bytes_written) {
    errno = ENOSPC;
    return 0;
  }
  if (dev_null_output) return record_size;
  errno = 0;
  return static_cast<size_t>(write_archive_record());
}

void count_record_written(size_t bytes) {
  stats.records_written++;
  stats.bytes_written += static_cast<double>(bytes);
}

void simple_flush_write(size_t) {
  size_t status = write_record_for_flush();
  if (status != record_size) archive_write_error(static_cast<ssize_t>(status));
  count_record_written(status);
}

const union block* switch_record_buffer() {
  const union block* old = record_start;
  record_index = !record_index;
  init_buffer();
  return old;
}

void restart_record() { current_block = record_start; }

void clear_archive_eof() { hit_eof = false; }

void flush_write() {
  size_t level = static_cast<size_t>(current_block - record_start) * BLOCKSIZE;
  (flush_write_ptr ? flush_write_ptr : simple_flush_write)(level);
}

void flush_archive() {
  size_t level = static_cast<size_t>(current_block - record_start) * BLOCKSIZE;
  record_start_block += record_end - record_start;
  current_block = record_start;
  record_end = record_start + blocking_factor;

  if (access_mode_current == ACCESS_READ && time_to_start_writing) {
    access_mode_current = ACCESS_WRITE;
    time_to_start_writing = false;
    backspace_output();
  }

  switch (access_mode_current) {
    case ACCESS_READ: flush_read(); break;
    case ACCESS_WRITE:
      (flush_write_ptr ? flush_write_ptr : simple_flush_write)(level);
      step_through_run();
      break;
    default: abort();  // update runs as read until told to write
  }
}

void backspace_output() {
  if (archive_tape_operation(TAPE_SPACE_BACKWARD_RECORDS, 1) == 0) return;
  if (errno == EIO && archive_tape_operation(TAPE_SPACE_BACKWARD_RECORDS, 1) == 0) return;

  off_t position = archive_lseek(0, SEEK_CUR);
  off_t target = position - static_cast<off_t>(record_size);
  if (target < 0) target = 0;
  if (position < 0 || archive_lseek(target, SEEK_SET) != target) {
    paxwarn(0, "Cannot backspace archive file; it may be unreadable without -i");
    // The old members before output_start would be written over garbage;
    // they become zero blocks instead.
    if (output_start && output_start > record_start)
      memset(record_start, 0, static_cast<size_t>(output_start - record_start) * BLOCKSIZE);
  }
}

off_t seek_archive(off_t size) {
  // A short record is the end of the data (or a medium of smaller records):
  // a seek from inside it would land off the record boundaries, and there
  // is nothing behind it to pass over.  The caller reads on and meets the end.
  if (record_end - record_start < blocking_factor) return 0;
  off_t rest = static_cast<off_t>(blocking_factor - (current_block - record_start)) * BLOCKSIZE;
  if (size <= rest) return 0;
  off_t nrec = (size - rest) / static_cast<off_t>(record_size);
  if (nrec == 0) return 0;
  off_t start = current_block_ordinal();
  off_t step = nrec * static_cast<off_t>(record_size);
  if (ahead_bytes >= static_cast<size_t>(step)) {
    // The records passed over were read ahead already.
    ahead_start += step;
    ahead_bytes -= static_cast<size_t>(step);
    off_t nblk = (blocking_factor - (current_block - record_start)) + nrec * blocking_factor;
    stats.records_read += nblk / blocking_factor;
    record_start_block += nrec * blocking_factor;
    current_block = record_end;
    return nblk;
  }
  // The file stands past what was read ahead.
  step -= static_cast<off_t>(ahead_bytes);
  off_t offset = archive_lseek(step, SEEK_CUR);
  if (offset < 0) return offset;
  // A seek lands anywhere past the end of a file, where reading would have
  // stopped: the data is cut short.  Go back and read up to the end instead,
  // so that the end is met where it is (and nothing is appended past a hole).
  if (S_ISREG(archive_stat.st_mode) && !archive_remote_p() && offset > archive_stat.st_size) {
    struct stat st;
    if (!archive_fstat(&st) || offset > st.st_size) {
      if (archive_lseek(offset - step, SEEK_SET) < 0) return -1;
      return 0;
    }
    archive_stat.st_size = st.st_size;
  }
  ahead_start = nullptr;
  ahead_bytes = 0;
  if (offset % static_cast<off_t>(record_size) != 0)
    paxfatal(0, "tapdlseek not stopped at a record boundary");
  off_t nblk = offset / BLOCKSIZE - start;
  stats.records_read += nblk / blocking_factor;
  record_start_block = offset / BLOCKSIZE - blocking_factor;
  current_block = record_end;
  return nblk;
}

void reset_eof() {
  if (!hit_eof) return;
  hit_eof = false;
  current_block = record_start;
  record_end = record_start + blocking_factor;
  access_mode_current = ACCESS_WRITE;
}

// ---------------------------------------------------------------------------
// Positions moved by appending, verifying and deleting.

void reread_from_block(union block* b) {
  if (b < record_start || b > current_block) abort();
  current_block = b;
}

// Puts the archive at offset; a medium that cannot seek stays where it is.
static void position_archive(off_t offset) {
  if (archive_lseek(offset, SEEK_SET) < 0 && errno != ESPIPE) call_arg_fatal("seek", current_archive_name());
}

void start_appending() {
  // An archive written in smaller records can end in a short record.  The
  // record rewritten at the end is always a whole one, so the blocks past
  // the short end become zeros (not stale memory), and the file is put one
  // whole record past the record's start for the step back before writing.
  if (!hit_eof && record_end < record_start + blocking_factor) {
    memset(record_end, 0, static_cast<size_t>(record_start + blocking_factor - record_end) * BLOCKSIZE);
    record_end = record_start + blocking_factor;
    off_t record_offset = record_start_block * BLOCKSIZE;
    position_archive(record_offset + static_cast<off_t>(record_size));
  }

  // An archive that ends inside a block (cut off, or with stray bytes after
  // its last member) has the file positioned off the block boundaries; the
  // new members go right after the last whole block, over the stray bytes,
  // so that a reader finds them.
  if (hit_eof) {
    off_t whole_end = record_start_block * BLOCKSIZE;
    off_t here = archive_lseek(0, SEEK_CUR);
    if (here < 0 && errno != ESPIPE) call_arg_fatal("seek", current_archive_name());
    if (here > whole_end) position_archive(whole_end);
  }

  reset_eof();
  time_to_start_writing = true;
  output_start = current_block;
  held_offset = -1;
  held[0] = held[1] = false;
  append_point = archive_writes_at_offsets_p() && !multi_volume_option
                     ? (record_start_block + (current_block - record_start)) * BLOCKSIZE
                     : -1;
}

void set_output_start(union block* b) { output_start = b; }

bool archive_file_rereadable_p() {
  return !archive_remote_p() && !multi_volume_option && S_ISREG(archive_stat.st_mode) && !archive_filter();
}

off_t nonzero_after_next_block() {
  if (!archive_file_rereadable_p()) return -1;
  off_t offset = current_block_ordinal() * BLOCKSIZE;
  off_t here = archive_lseek(0, SEEK_CUR);
  if (here < 0 || archive_lseek(offset, SEEK_SET) != offset) call_arg_fatal("seek", current_archive_name());
  std::vector<char> buf(record_size);
  off_t found = -1;
  while (found < 0) {
    ssize_t n = archive_read_bytes(buf.data(), buf.size());
    if (n < 0) {
      // What cannot be read cannot be shown to be free.
      read_error(current_archive_name());
      found = offset;
      break;
    }
    if (n == 0) break;
    const char* start = buf.data();
    const char* p = std::find_if(start, start + n, [](char c) { return c != 0; });
    if (p != start + n) found = offset + (p - start);
    offset += n;
  }
  if (archive_lseek(here, SEEK_SET) != here) call_arg_fatal("seek", current_archive_name());
  return found;
}

void reread_from_ordinal(off_t ordinal) {
  off_t first = ordinal / blocking_factor * blocking_factor;
  position_archive(first * BLOCKSIZE);
  ahead_start = nullptr;
  ahead_bytes = 0;
  hit_eof = false;
  partial_bytes = 0;
  record_start_block = first;
  current_block = record_start;
  record_end = record_start + blocking_factor;
  read_archive_record(false);
  current_block = record_start + (ordinal - first);
  if (current_block >= record_end)
    paxfatal(0, "%s: Archive shrank while it was read", quotearg_colon(current_archive_name()));
}

void begin_verify() {
  // Reading starts again at the archive's first block.
  record_start_block = 0;
  access_mode_current = ACCESS_READ;
  hit_eof = false;
  partial_bytes = 0;
  record_end = record_start + blocking_factor;
  flush_read();
  current_block = record_start;
}

void end_verify() { access_mode_current = ACCESS_WRITE; }

void write_record_from(union block* record) {
  union block* saved_start = record_start;
  union block* saved_end = record_end;
  union block* saved_current = current_block;
  record_start = record;
  record_end = record_start + blocking_factor;
  current_block = record_end;
  flush_write();
  record_start = saved_start;
  record_end = saved_end;
  current_block = saved_current;
}

bool archive_writes_at_offsets_p() {
  return archive_device_in_use()->write_at && !archive_remote_p() && S_ISREG(archive_stat.st_mode);
}

void write_records_at(union block* records, size_t count, off_t offset) {
  write_offset = offset;
  positioned_first = records;
  positioned_count = count;
  positioned_done = 0;
  for (size_t i = 0; i < count; i++) write_record_from(records + i * static_cast<size_t>(blocking_factor));
  write_offset = -1;
  positioned_first = nullptr;
  positioned_count = 0;
}

void read_runs_for_rewrite() {
  if (run_records < 2 || archive_remote_p() || multi_volume_option || record_index != 0 || checkpoint_option)
    return;
  if (S_ISREG(archive_stat.st_mode)) run_reads = true;
}

void write_record_to_stdout(const union block* record) {
  size_t n = full_write(STDOUT_FILENO, record, record_size);
  if (n != record_size) archive_write_error(static_cast<ssize_t>(n));
  stats.records_written++;
}

void stop_copying_to_stdout() { write_archive_to_stdout = false; }

bool read_first_record() {
  // A first read shorter than a block leaves zeros behind it, which no magic
  // starts with and which no header checksum accepts.
  memset(record_start->buffer, 0, BLOCKSIZE);
  bool saved = read_full_records;
  read_full_records = true;
  flush_read();
  read_full_records = saved;
  return record_end != record_start;
}

size_t read_first_record_exactly() {
  char* buf = reinterpret_cast<char*>(record_start);
  memset(buf, 0, BLOCKSIZE);
  size_t n = 0;
  while (n < record_size) {
    ssize_t r = archive_read_bytes(buf + n, record_size - n);
    if (r < 0) {
      archive_read_error();
      continue;
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  record_end = record_start + n / BLOCKSIZE;
  if (n) {
    stats.records_read++;
    partial_bytes = n % BLOCKSIZE;
  }
  return n;
}

void reset_after_filter() {
  ahead_start = nullptr;
  ahead_bytes = 0;
  hit_eof = false;
  partial_bytes = 0;
  read_full_records = true;
  stats.records_read = 0;
  record_start_block = 0;
  current_block = record_start;
  record_end = record_start + blocking_factor;
}

// ---------------------------------------------------------------------------
// Compressed archives.

// The buffer's part in the filter chain: the current record to work in, its
// writing and its failure reports; inherited and probed as the chain reads
// on from a special file.
static filter_record_io filter_io(int inherited = -1, size_t probed = 0) {
  filter_record_io io;
  io.record = reinterpret_cast<char*>(record_first_block());
  io.write_record = write_archive_record;
  io.read_error = archive_read_error;
  io.write_error = archive_write_error;
  io.clear_read_errors = clear_read_error_count;
  io.inherited = inherited;
  io.probed = probed;
  return io;
}

// Reads the first record of the open archive (with read_full_records forced)
// and tells what it holds.  *is_short, when given, is set when not even one
// block could be read.
static compress_type check_compressed_archive(bool* is_short) {
  bool short_read = !read_first_record();
  if (is_short) *is_short = short_read;
  return archive_block_type(record_first_block());
}

// A special file (a FIFO, a device) cannot be opened a second time to give
// the same data: the decompressing child inherits the descriptor the probe
// read from, and feeds the filter the probed bytes first.  The first record
// of a special file, with the exact count of bytes read into *probed.
static compress_type probe_special_archive(bool* is_short, size_t* probed) {
  size_t n = read_first_record_exactly();
  *probed = n;
  *is_short = n < BLOCKSIZE;
  return archive_block_type(record_first_block());
}

static bool compression_probe = true;

void set_compression_probe(bool on) { compression_probe = on; }

// Opens the current archive for reading.  Returns the descriptor or -1 (the
// caller reports the error); *first_record_read tells whether the first
// record is already in the buffer.
static int open_compressed_archive(bool* first_record_read) {
  *first_record_read = false;
  const char* name = current_archive_name();
  archive = archive_open(name, O_RDONLY);
  if (archive < 0) return archive;
  // The first read needs to know whether the archive is a device.
  if (!sys_get_archive_stat()) return archive;
  if (multi_volume_option || !compression_probe) return archive;
  bool special = !archive_remote_p() && !S_ISREG(archive_stat.st_mode);
  size_t probed_bytes = 0;

  if (!archive_filter()) {
    bool is_short = false;
    compress_type type =
        special ? probe_special_archive(&is_short, &probed_bytes) : check_compressed_archive(&is_short);
    if (type == ct_plain || type == ct_unknown) {
      if (is_short) paxerror(0, "This does not look like a pelk archive");
      // A valid header wins over whatever the suffix says.
      const char* program = type == ct_unknown ? find_compression_program(name, nullptr) : nullptr;
      if (!program) {
        *first_record_read = true;
        return archive;
      }
      set_detected_filter(program);
    } else {
      set_detected_filter(compress_program_name(type));
    }
  }

  // A regular file is opened again by the filter child.
  int inherited_archive = -1;
  if (special) {
    inherited_archive = archive;
  } else {
    archive_close();
    probed_bytes = 0;
  }
  archive = -1;
  child_pid = sys_child_open_for_uncompress(filter_io(inherited_archive, probed_bytes));
  if (inherited_archive >= 0) safe_close(inherited_archive);
  reset_after_filter();
  return archive;
}

// Decides seekable_archive for a named archive opened for reading or
// updating.
static void guess_seekable_archive() {
  if (seek_option != -1) {
    set_seekable_archive(seek_option != 0);
    return;
  }
  struct stat st {};
  set_seekable_archive(!multi_volume_option && !archive_filter() && !archive_remote_p() &&
                       archive_fstat(&st) && S_ISREG(st.st_mode));
}

// ---------------------------------------------------------------------------
// Opening and closing.

static void open_standard(int mode) {
  read_full_records = true;
  if (verify_option) paxfatal(0, "Cannot verify stdin/stdout archive");
  switch (mode) {
    case ACCESS_READ: {
      archive = STDIN_FILENO;
      sys_get_archive_stat();
      // With a filter program the data is the filter's to judge.
      if (archive_filter()) {
        child_pid = sys_child_open_for_uncompress(filter_io());
        flush_read();
        break;
      }
      bool is_short = false;
      compress_type type = check_compressed_archive(&is_short);
      if (type != ct_plain && type != ct_unknown)
        paxfatal(0, "Archive is compressed. Use %s option", compress_option_name(type));
      if (is_short) paxerror(0, "This does not look like a pelk archive");
      break;
    }
    case ACCESS_WRITE:
      archive = STDOUT_FILENO;
      if (archive_filter()) child_pid = sys_child_open_for_compress(filter_io());
      if (!index_file_name) set_listing_stream(stderr);
      break;
    case ACCESS_UPDATE:
      archive = STDIN_FILENO;
      write_archive_to_stdout = true;
      record_end = record_start;
      if (!index_file_name) set_listing_stream(stderr);
      break;
  }
}

// Whether a new file beside the regular file target may replace it: it has
// one name, its owner can be kept, and its directory takes a new file.
static bool replaceable_p(const std::string& target, const struct stat& st, bool links_matter = true) {
  if ((links_matter && st.st_nlink != 1) || (geteuid() != 0 && st.st_uid != geteuid())) return false;
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash ? slash : 1);
  return access(dir.c_str(), W_OK | X_OK) == 0;
}

// The archive open as fd, emptied to be written in place: fd, or -1 with
// errno set (fd then closed).
static int truncated(int fd) {
  if (ftruncate(fd, 0) == 0) return fd;
  int e = errno;
  close(fd);
  errno = e;
  return -1;
}

// Opens a local archive that is to be written and takes the writers' lock
// on it when it is a regular file, for as long as it stays open.  A writer
// that waited may find that the name now leads to another file (a delete
// put its new archive in place): it opens that one.  The file is truncated
// only once it is locked.  A wait is reported under shown, when given.
// Returns the handle, or -1 with errno set.
static int open_locked_archive(const char* name, int flags, bool truncate, const char* shown = nullptr) {
  if (remote_archive_name_p(name)) return archive_open(name, flags | (truncate ? O_TRUNC : 0));
  for (;;) {
    int fd = archive_open(name, flags);
    if (fd < 0) return fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fd;
    if (lock_archive(fd, shown ? shown : name)) {
      // A name that was removed meanwhile is opened again (and made anew
      // with O_CREAT): the file that was there is no archive any more.
      struct stat now;
      if (stat(name, &now) == 0 ? now.st_dev != st.st_dev || now.st_ino != st.st_ino : errno == ENOENT) {
        close(fd);
        continue;
      }
    }
    return truncate ? truncated(fd) : fd;
  }
}


// Copies the first size bytes of in to out: in the kernel where it can,
// else by reading and writing.  False with errno set.
static bool copy_file_data(int in, int out, off_t size) {
  off_t done = 0;
  bool kernel = true;
  std::unique_ptr<char[]> buf;
  while (done < size) {
    size_t want = static_cast<size_t>(std::min<off_t>(size - done, off_t{1} << 30));
    ssize_t n;
    if (kernel) {
      off_t from = done, to = done;
      n = copy_file_range(in, &from, out, &to, want, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && done == 0) {
        kernel = false;
        continue;
      }
    } else {
      if (!buf) buf.reset(new char[1 << 16]);
      n = pread(in, buf.get(), std::min<size_t>(want, 1 << 16), done);
      if (n > 0 && pwrite(out, buf.get(), static_cast<size_t>(n), done) != n) return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;  // the file became shorter while it was copied
      return false;
    }
    done += n;
  }
  return true;
}

// Copies the archive open as fd, named name, to a new temporary file in
// dir, with its mode (and owner, where the system allows): true when the
// copy is complete, else false with errno set (and the copy removed).
static bool copy_archive(const char* name, int fd, const std::string& dir, std::string* temp) {
  struct stat st, here;
  // The archive may be open for writing only: it is read by its name.
  int in = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return false;
  bool same =
      fstat(fd, &st) == 0 && fstat(in, &here) == 0 && st.st_dev == here.st_dev && st.st_ino == here.st_ino;
  int out = same ? create_temporary_at(AT_FDCWD, dir, temp) : -1;
  bool made = false;
  if (out >= 0) {
    // The owner first: a change of owner may clear the set-id bits.
    made = (fchown(out, st.st_uid, st.st_gid) == 0 || geteuid() != 0) && fchmod(out, st.st_mode & 07777) == 0 &&
           copy_file_data(in, out, st.st_size);
    if (close(out) != 0) made = false;
    if (!made) remove_temporary();
  } else if (!same) {
    errno = ESTALE;  // the name leads to another file now
  }
  int e = errno;
  close(in);
  errno = e;
  return made;
}

// Makes the backup of the archive open and locked as fd, named name, once
// its writer holds the lock: a second name of the same file where a new
// file is to replace it, so that the name never stands empty, or a copy
// where the archive is to be written in place (or the file system makes no
// second names).  False after reporting.
static bool back_up_archive(const char* name, int fd, bool in_place) {
  std::string backup = find_backup_file_name(name, backup_type, simple_backup_suffix);
  size_t slash = backup.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : backup.substr(0, slash + 1);
  std::string temp;
  // The backup is made under a temporary name, and renamed over an older
  // backup of that name only once complete.
  bool made = !in_place && link_temporary_at(name, AT_FDCWD, dir, &temp);
  if (!made && (in_place || errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP))
    made = copy_archive(name, fd, dir, &temp);
  if (made && rename(temp.c_str(), backup.c_str()) == 0) {
    forget_temporary();
    note_archive_backup(name, backup);
    return true;
  }
  int e = errno;
  if (made) remove_temporary();
  paxerror(e, "%s: Cannot rename to %s", quotearg_colon(name), quote_n(1, backup.c_str()));
  return false;
}

bool archive_rewrite_beside(off_t head) {
  const char* name = current_archive_name();
  struct stat st;
  if (archive < 0 || !archive_writes_at_offsets_p() || !archive_fstat(&st) || st.st_nlink != 1) return false;
  std::string target = sys_full_name(name);
  // Elsewhere the archive is rewritten in place, as on a tape.
  if (!replaceable_p(target, st)) return false;

  // Once a failure to make the new file has been reported, the archive is
  // left as it is rather than rewritten in place.
  auto next = std::make_unique<replacement_file>(target.c_str());
  if (!next->begin(nullptr)) fatal_exit();
  int fd = next->fd();
  if (fchown(fd, st.st_uid, st.st_gid) != 0) return false;  // the new file is removed
  if (fchmod(fd, st.st_mode & 07777) != 0) {
    chmod_error_details(name, st.st_mode & 07777);
    fatal_exit();
  }
  if (!copy_file_data(archive, fd, std::min(head, st.st_size)))
    paxfatal(errno, "%s: Cannot copy the archive to rewrite it", quotearg_colon(name));
  rewrite_file = std::move(next);
  return true;
}

bool archive_commit_rewrite(off_t end) {
  if (!rewrite_file) return false;
  bool ok = true;
  if (ftruncate(rewrite_file->fd(), end) != 0) {
    truncate_error(current_archive_name());
    rewrite_file->abandon();
    ok = false;
  }
  ok = rewrite_file->commit() && ok;
  rewrite_file.reset();
  return ok;
}

// The archive that -c writes under a temporary name beside the old one (or
// where there was none), renamed into place once it is closed soundly; the
// old one stays open in replaced_archive, and so keeps the writers' lock,
// until then.
static std::unique_ptr<replacement_file> new_archive_file;
static int replaced_archive = -1;

// Opens the archive that -c writes.  A local regular file, or a name where
// nothing stands yet, is written as a new file beside it (the old one,
// locked, is left as it is); volumes, devices, other kinds of file and an
// old archive that cannot be replaced are truncated in place once locked.
// The backup of an old regular file is made once it is locked.  Returns the
// handle, or -1 with errno set; a backup that could not be made is fatal.
static int open_archive_for_create(const char* name, int flags) {
  struct stat st;
  bool exists = stat(name, &st) == 0;
  bool local_file = !remote_archive_name_p(name) && (exists ? S_ISREG(st.st_mode) : errno == ENOENT);
  if (!local_file || multi_volume_option) {
    // Nothing else is locked, and a device or a remote archive has no backup.
    if (!local_file && backup_option && !maybe_backup_file(name, true)) fatal_exit();
    if (!local_file || !backup_option) return open_locked_archive(name, flags | O_CREAT, true);
    int fd = open_locked_archive(name, flags | O_CREAT, false);
    if (fd >= 0 && exists && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !back_up_archive(name, fd, true))
      fatal_exit();
    return fd < 0 ? fd : truncated(fd);
  }
  // The new file is renamed into place by a name that the -C options met
  // on the way do not change: the full name the archive has now, or that
  // it will have when it is new.
  std::string target = sys_full_name(name);
  int old = -1;
  if (exists) {
    old = open_locked_archive(name, flags | O_CREAT, false);
    if (old < 0) return old;
    if (fstat(old, &st) != 0 || !S_ISREG(st.st_mode)) return truncated(old);
    // The backup keeps the old file, whatever other names it has, and the
    // new one takes the name.
    bool replace = replaceable_p(target, st, !backup_option);
    if (backup_option && !back_up_archive(name, old, !replace)) fatal_exit();
    if (!replace) return truncated(old);
  }
  auto next = std::make_unique<replacement_file>(target.c_str());
  if (!next->create()) {
    int e = errno;
    if (old >= 0) close(old);
    errno = e;
    return -1;
  }
  int fd = next->fd();
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
    // The owner first: a change of owner may clear the set-id bits.  An
    // owner that cannot be kept leaves the old archive to be truncated,
    // unless it is the backup now.
    if (fchown(fd, st.st_uid, st.st_gid) != 0 && !backup_option) {
      next->abandon();
      return truncated(old);
    }
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0) chmod_error_details(name, mode);
  new_archive_file = std::move(next);
  replaced_archive = old;
  return fd;
}

// Flushes the new archive that -c wrote and puts it in place.  Where
// nothing stood when the run began, another writer may have made an
// archive there since: it is replaced only once that writer is done, as if
// this run had come after it (and, with --backup, is kept as the backup).
static bool put_new_archive_in_place() {
  replacement_file& next = *new_archive_file;
  if (!next.flush()) return false;
  if (replaced_archive < 0) {
    if (next.link_into_place()) return true;
    bool taken = errno == EEXIST;
    if (!taken && errno != EOPNOTSUPP) return false;
    const char* name = next.name().c_str();
    replaced_archive = open_locked_archive(name, O_WRONLY | O_CREAT, false, current_archive_name());
    if (replaced_archive < 0) {
      open_error(current_archive_name());
      return false;
    }
    if (taken && backup_option && !maybe_backup_file(name, true)) return false;
  }
  return next.rename_into_place();
}

// Puts the new archive that -c wrote in place of the old one, when it is
// complete (else removes it): true when it is in place.  (A run that ends
// before removes it.)
static bool finish_new_archive(bool complete = true) {
  bool ok = complete && put_new_archive_in_place();
  new_archive_file.reset();
  if (replaced_archive >= 0) close(replaced_archive);
  replaced_archive = -1;
  // A backup of the old archive is put back where no new one replaced it.
  if (!ok) undo_last_backup();
  return ok;
}

// The archive file that a compressing filter writes into in place (the old
// archive, truncated once locked, where it cannot be replaced), held open
// here, with its lock, until the filter has ended.
static int filtered_archive = -1;

// Starts the compressing filter of -c.  A local regular file, or a name
// where nothing stands yet, is opened here as for a plain -c (a new file
// beside the old archive, or the old one truncated in place, once locked)
// and the filter writes into it; a device, a FIFO or a remote archive is
// opened by the filter's own process.  A file that could not be opened is
// reported by the filter's process, as one it opens itself would be.
static void start_compressing_filter(const char* name) {
  filter_record_io io = filter_io();
  if (!remote_archive_name_p(name) && is_regular_file(name)) {
    int fd = open_archive_for_create(name, O_WRONLY);
    if (fd < 0) {
      io.open_errno = errno;
      undo_last_backup();
    } else {
      io.inherited = fd;
      // The filter gets the file it writes, and nothing else of ours.
      if (!new_archive_file) {
        filtered_archive = fd;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      if (replaced_archive >= 0) fcntl(replaced_archive, F_SETFD, FD_CLOEXEC);
    }
  }
  child_pid = sys_child_open_for_compress(io);
}

// Ends the run of the compressing filter of -c once it has exited: the new
// archive that it wrote under a temporary name is put in place when the
// filter ended soundly (a filter that failed was fatal, which removes it)
// and the run had no error in handing it the data.  False when it is not.
static bool finish_filtered_archive(bool sound) {
  if (filtered_archive >= 0) close(filtered_archive);
  filtered_archive = -1;
  return new_archive_file ? finish_new_archive(sound) : sound;
}

static void open_archive_file(int mode) {
  const char* name = current_archive_name();
  bool first_record_read = false;
  archive_use_local();

  if (strcmp(name, "-") == 0) {
    open_standard(mode);
    first_record_read = mode == ACCESS_READ || mode == ACCESS_UPDATE;
  } else {
    switch (mode) {
      case ACCESS_READ:
        archive = open_compressed_archive(&first_record_read);
        if (archive >= 0) guess_seekable_archive();
        break;
      case ACCESS_WRITE:
        if (archive_filter()) {
          start_compressing_filter(name);
        } else {
          // --verify reads the archive back after writing it.  A new
          // archive must not keep the tail of an older, longer file, which
          // reading on past the end would find.
          archive = open_archive_for_create(name, verify_option ? O_RDWR : O_WRONLY);
        }
        break;
      case ACCESS_UPDATE:
        archive = open_locked_archive(name, O_RDWR | O_CREAT, false);
        if (archive >= 0) {
          compress_type type = check_compressed_archive(nullptr);
          if (type != ct_plain && type != ct_unknown) paxfatal(0, "Cannot update compressed archives");
          first_record_read = true;
          // Reading to the end passes over member data by seeking, as
          // listing does; the records rewritten later are read all the same.
          guess_seekable_archive();
        }
        break;
    }
  }

  if (archive < 0 || !sys_get_archive_stat()) {
    // The old archive is put back where the new one could not be made.
    undo_last_backup();
    open_fatal(name);
  }

  set_dev_null_output(sys_detect_dev_null_output());
  sys_save_archive_dev_ino();
  if (new_archive_file && child_pid) {
    struct stat temporary;
    if (fstat(new_archive_file->fd(), &temporary) == 0) sys_note_filtered_archive(&temporary);
  } else if (new_archive_file) {
    struct stat old;
    bool replaces = replaced_archive >= 0 && fstat(replaced_archive, &old) == 0;
    sys_note_replaced_archive(replaces ? &old : nullptr, new_archive_file->temporary_name().c_str(),
                              new_archive_file->name().c_str());
  }

  if (mode == ACCESS_READ) {
    if (!first_record_read) flush_read();
  } else {
    stats.records_written = 0;
  }
}

void close_archive_volume() {
  // Standard input and output stay open for the volumes that follow there.
  bool standard = !archive_remote_p() && (archive == STDIN_FILENO || archive == STDOUT_FILENO);
  if (archive >= 0 && !standard && archive_close() != 0) close_error(current_archive_name());
  archive = -1;
}

bool open_archive_volume(int mode) {
  const char* name = current_archive_name();
  if (strcmp(name, "-") == 0) {
    read_full_records = true;
    archive_use_local();
    archive = mode == ACCESS_WRITE ? STDOUT_FILENO : STDIN_FILENO;
  } else {
    switch (mode) {
      case ACCESS_READ:
        archive = archive_open(name, O_RDONLY);
        if (archive >= 0) guess_seekable_archive();
        break;
      case ACCESS_WRITE:
        if (backup_option) maybe_backup_file(name, true);
        archive = archive_open(name, O_WRONLY | O_CREAT | O_TRUNC);
        break;
      default:
        archive = archive_open(name, O_RDWR | O_CREAT);
        break;
    }
  }
  if (archive < 0) return false;
  if (!sys_get_archive_stat()) {
    int e = errno;
    close_archive_volume();
    errno = e;
    return false;
  }
  set_dev_null_output(sys_detect_dev_null_output());
  sys_save_archive_dev_ino();
  if (mode != ACCESS_READ) stats.records_written = 0;
  return true;
}

// Decides, once the archive is open, whether records move a run at a time.
// Reading takes runs from regular files, and from pipes whose records are
// reblocked anyway; writing puts runs to regular files and pipes, except
// where each record must be out before the next is filled: a volume length
// counted record by record, and files removed once their records are out.
// Checkpoint actions see the archive and the files record by record, so
// with checkpoints records move one at a time.
static void choose_runs(int mode) {
  if (run_records < 2 || archive < 0 || archive_remote_p() || multi_volume_option || record_index != 0 ||
      checkpoint_option)
    return;
  struct stat st;
  if (!archive_fstat(&st)) return;
  bool file = S_ISREG(st.st_mode);
  bool stream = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  if (mode == ACCESS_READ)
    run_reads = file || (stream && read_full_records);
  else if (mode == ACCESS_WRITE)
    run_writes = (file || stream) && !dev_null_output && !tape_length_option && !remove_files_option;
}

void open_archive(int mode) {
  set_flush_steps(volume.flush_read, volume.flush_write);

  if (record_size == 0) paxfatal(0, "Invalid value for record_size");
  if (archive_name_array.empty()) paxfatal(0, "No archive name given");

  record_index = 0;
  init_buffer();
  access_mode_current = mode == ACCESS_UPDATE ? ACCESS_READ : mode;
  read_full_records = read_full_records_option;
  stats.records_read = 0;
  record_start_block = 0;
  hit_eof = false;
  partial_bytes = 0;
  write_archive_to_stdout = false;
  time_to_start_writing = false;
  output_start = nullptr;
  seekable_archive = false;
  dev_null_output = false;

  run_reads = run_writes = false;
  queued_records = 0;
  ahead_start = nullptr;
  ahead_bytes = 0;
  open_archive_file(mode);
  if (mode == ACCESS_READ && volume_label_option && volume.match_label) volume.match_label();
  if (mode == ACCESS_WRITE) {
    stats.records_written = 0;
    if (volume_label_option && volume.write_label) volume.write_label();
  }
  choose_runs(mode);
  set_volume_start_time();
  note_decimal_point();
}

bool written_records_final_p() { return !child_pid && !verify_option && !archive_remote_p(); }

bool close_archive() {
  bool written = access_mode_current == ACCESS_WRITE || time_to_start_writing;
  bool sound = true;
  if (written) {
    flush_archive();
    // A volume change leaves the unwritten tail of the record in the next
    // record, and writing that may change volumes once more.
    while (current_block > record_start) {
      memset(current_block, 0, static_cast<size_t>(record_end - current_block) * BLOCKSIZE);
      flush_archive();
    }
    write_queued_records();
    write_held_blocks();
  }
  compute_duration();
  if (verify_option && written && archive >= 0 && verify_hook && !verify_hook()) sound = false;
  // Written through a filter, the archive is complete only once the filter
  // has ended.
  bool filtered = child_pid != 0;
  if (new_archive_file && !filtered) {
    // Differences that verifying found are in the files, not the archive,
    // which replaces the old one all the same.
    if (!finish_new_archive()) sound = false;
    archive = -1;
  }
  if (archive >= 0 && archive_close() != 0) {
    close_error(current_archive_name());
    sound = false;
  }
  archive = -1;
  if (pid_t pid = child_pid) {
    child_pid = 0;
    // Only a reader that stopped early excuses the filter's broken pipe; a
    // writing filter that died of one lost the archive's tail.
    if (!sys_wait_for_child(pid, written || hit_eof)) sound = false;
  }
  if (filtered) sound = finish_filtered_archive(sound);

  record_buffer[0].reset();
  record_buffer[1].reset();
  record_buffer_size = 0;
  record_start = record_end = current_block = nullptr;
  run_reads = run_writes = false;
  ahead_start = nullptr;
  ahead_bytes = 0;
  return sound;
}

// ---------------------------------------------------------------------------
// Times and totals.

static struct timespec now() {
  struct timespec t {};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

void set_start_time() {
  start_time = now();
  volume_start_time = start_time;
  last_stat_time = start_time;
}

void set_volume_start_time() {
  volume_start_time = now();
  last_stat_time = volume_start_time;
}

void compute_duration() {
  struct timespec t = now();
  stats.duration += static_cast<double>(t.tv_sec - last_stat_time.tv_sec) +
              static_cast<double>(t.tv_nsec - last_stat_time.tv_nsec) / 1e9;
  last_stat_time = t;
}

// The totals are built in a fixed local buffer and written with write(2), so
// that the --totals=SIGNAL handler can print them while the program is in
// the middle of anything, stdio and the allocator included.
namespace {
struct stats_text {
  char data[512];
  size_t len = 0;
  void put(const char* s) {
    while (*s && len < sizeof data) data[len++] = *s++;
  }
  void put_char(char c) {
    if (len < sizeof data) data[len++] = c;
  }
  void put_uint(uintmax_t v) {
    char digits[24];
    size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) put_char(digits[--n]);
  }
  // The decimal integer of a double, as "%.0f" would print it.
  void put_integer(double d) {
    if (d < 0) {
      put_char('-');
      d = -d;
    }
    d = std::floor(d + 0.5);
    if (d < 18446744073709551616.0) return put_uint(static_cast<uintmax_t>(d));
    char digits[400];
    size_t n = 0;
    while (d >= 1 && n < sizeof digits) {
      digits[n++] = static_cast<char>('0' + static_cast<int>(std::fmod(d, 10)));
      d = std::floor(d / 10);
    }
    while (n) put_char(digits[--n]);
  }
};
}  // namespace

// The locale's decimal point, taken when the archive is opened: the totals
// may be printed from a signal handler, which may not ask the locale.  (No
// size needs a decimal before the archive has been opened.)
static char decimal_point[8] = ".";

static void note_decimal_point() {
  const char* p = localeconv()->decimal_point;
  if (!p || !*p || strlen(p) >= sizeof decimal_point) p = ".";
  memcpy(decimal_point, p, strlen(p) + 1);
}

static void put_human_readable(stats_text& t, uintmax_t value) {
  static const char prefixes[] = "KMGTPEZY";
  int exponent = 0;
  uintmax_t divisor = 1;
  while (value / divisor >= 1024 && exponent < 8) {
    divisor *= 1024;
    exponent++;
  }
  if (exponent == 0) {
    t.put_uint(value);
    t.put_char('B');
    return;
  }
  uintmax_t whole = value / divisor, part = value % divisor;
  if (whole < 10) {
    // One decimal, rounded up; divisor is at most 2^60, so part * 10 fits.
    uintmax_t tenths = whole * 10 + (part * 10 + divisor - 1) / divisor;
    t.put_uint(tenths / 10);
    if (tenths < 100) {
      t.put(decimal_point);
      t.put_uint(tenths % 10);
    }
  } else {
    t.put_uint(whole + (part != 0));
  }
  t.put_char(prefixes[exponent - 1]);
  t.put("iB");
}

std::string human_readable_size(uintmax_t value) {
  note_decimal_point();
  stats_text t;
  put_human_readable(t, value);
  return std::string(t.data, t.len);
}

static void put_stats(stats_text& t, const char* label, double bytes) {
  // 2^64: rates from there on have no human-readable form.
  const double limit = 18446744073709551616.0;
  t.put(label);
  t.put(": ");
  t.put_integer(bytes);
  t.put(" (");
  put_human_readable(t, bytes < limit ? static_cast<uintmax_t>(bytes < 0 ? 0 : bytes) : UINTMAX_MAX);
  t.put(", ");
  double r = stats.duration > 0 ? std::ceil(bytes / stats.duration) : -1;
  if (r >= 0 && r < limit)
    put_human_readable(t, static_cast<uintmax_t>(r));
  else
    t.put("?");
  t.put("/s)\n");
}

// Set when the totals did not all reach standard error (they go out on its
// descriptor, past the stream's error indicator); also from the handler.
static volatile sig_atomic_t totals_lost = 0;

bool totals_lost_p() { return totals_lost != 0; }

void print_total_stats() {
  int saved_errno = errno;
  stats_text t;
  switch (subcommand_option) {
    case CREATE_SUBCOMMAND:
    case CAT_SUBCOMMAND:
    case UPDATE_SUBCOMMAND:
    case APPEND_SUBCOMMAND:
      put_stats(t, "Total bytes written", stats.prev_written + stats.bytes_written);
      break;
    case DELETE_SUBCOMMAND: {
      double read = static_cast<double>(stats.records_read) * static_cast<double>(record_size);
      double written = stats.prev_written + stats.bytes_written;
      put_stats(t, "Total bytes read", read);
      put_stats(t, "Total bytes written", written);
      t.put("Total bytes deleted: ");
      t.put_integer(static_cast<double>(stats.records_read - stats.records_skipped) * static_cast<double>(record_size) -
                    written);
      t.put_char('\n');
      break;
    }
    case EXTRACT_SUBCOMMAND:
    case LIST_SUBCOMMAND:
    case DIFF_SUBCOMMAND:
      put_stats(t, "Total bytes read", static_cast<double>(stats.records_read) * static_cast<double>(record_size));
      break;
    default:
      break;
  }
  if (full_write(STDERR_FILENO, t.data, t.len) != t.len) totals_lost = 1;
  errno = saved_errno;
}
