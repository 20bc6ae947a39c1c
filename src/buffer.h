// The record buffer: all archive input and output, as 512-byte blocks handed
// out and taken back, read and written in records of blocking_factor blocks.
//
// The buffer owns two page-aligned records from the first use until the
// archive is closed.  Callers work on blocks inside the current record in
// place: find_next_block hands out the next block, set_next_block_after marks
// it done; whole records move between the buffer and the medium behind that.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

// Statistics.  The buffer counts them; deleting says how many records it
// skipped, and the volume changer starts the counts of each new volume.
// They accumulate over all volumes of one run, except records_written and
// bytes_written, which are per volume.
struct archive_statistics {
  off_t records_read = 0;     // records read from the archive
  off_t records_written = 0;  // records written to the current volume
  off_t records_skipped = 0;  // records not copied by deletion
  double bytes_written = 0;   // bytes written to the current volume
  double prev_written = 0;    // bytes written to earlier volumes
  double duration = 0;        // seconds of archive activity so far
};
const archive_statistics& archive_stats();
void set_records_skipped(off_t records);
// A new volume begins: its bytes are counted from 0, those before it as
// written to earlier volumes.
void next_volume_statistics();
// Replaces the statistics (for the tests of the totals and of what waits on
// them).
void set_archive_stats(const archive_statistics& stats);

// Times: the start of the run and of the current volume.
inline struct timespec start_time {};
inline struct timespec volume_start_time {};

// The current record and the buffer's modes are the buffer's own: the
// record runs from record_first_block() for record_block_count() blocks (a
// short record ends early), the next block to hand out is the one
// find_next_block() returns, and the operations below are the only ways to
// move them.  Throughout, the next block lies within the record (or just
// past its end), and record_start_ordinal() only grows.

// The first block of the current record, and its valid blocks.
union block* record_first_block();
size_t record_block_count();
// Blocks of the current record not yet handed out and marked done.
size_t blocks_left_in_record();
// The archive ordinal of the current record's first block, counted from the
// start of the first volume.
off_t record_start_ordinal();
// The buffer's access mode: ACCESS_READ or ACCESS_WRITE (update runs as
// read until appending turns it to write).
int archive_access_mode();
// Reading reached the end of the archive data.
bool archive_hit_eof_p();
// The bytes of a block cut short where the archive data ended (such a block
// is never handed out): 0 unless the data ended inside a block.
size_t partial_block_bytes();

// Skipping may seek (decided when the archive is opened for reading; the
// header reader turns it off when a seek fails).
bool seekable_archive_p();
void set_seekable_archive(bool seekable);
// The archive is the null device: records count as written without being
// written.
bool dev_null_output_p();
void set_dev_null_output(bool null_output);

// The flush steps.  open_archive installs the multi-volume-aware ones; a
// null step stands for the simple one below.  Returns nothing; the caller
// that installs its own steps restores them the same way.
void set_flush_steps(void (*read_step)(), void (*write_step)(size_t level));
// Reads one record into the current record, handling short reads and read
// errors.
void simple_flush_read();
// Writes the current record; level is the bytes of it that hold data.
void simple_flush_write(size_t level);
// Writes the current record to the archive; returns the bytes written.
ssize_t write_archive_record();

// Pieces of the flush steps, for the multi-volume ones.
//
// begin_record_read runs the read checkpoint, clears the read-error count
// and, when updating through standard output, copies the previous record
// there.
void begin_record_read();
// Reads one record into the current record: failed reads go through the
// read-error handling and are retried, short counts through the short-read
// handling.  With stop_at_volume_end a read of nothing, or a no-space
// failure, is the end of the volume: false is returned and nothing counted.
bool read_archive_record(bool stop_at_volume_end);
// Writes the current record as the write step does (checkpoint, the volume
// length, the null device) and returns the bytes that reached the volume;
// when fewer than a record, errno tells why.  Counts nothing.
size_t write_record_for_flush();
// Counts bytes written to the current volume as one more record.
void count_record_written(size_t bytes);
// Makes the other record buffer current, positioned at its start with room
// for a full record, and returns the previous record, which stays valid
// until the next switch.
const union block* switch_record_buffer();
// The next block to hand out becomes the current record's first.
void restart_record();
// Forgets that reading reached the end of the data (a new volume goes on).
void clear_archive_eof();
// Closes the current volume, reporting a close failure with its name;
// standard input and output are kept open.
void close_archive_volume();
// Opens the current archive name as the next volume in the access mode
// ("-" is standard input, or standard output for writing); false when that
// failed, with errno telling why and nothing reported.
bool open_archive_volume(int mode);

void open_archive(int mode);
// Closes the archive (flushing, verifying and collecting the filter child
// as needed).  True unless something went wrong that a written archive may
// have suffered from: closing failed, or verifying it found a fault.
// (Failed writes and a failed filter are fatal before that.)
bool close_archive();
// True while every record counted as written is in the archive itself: not
// so behind a filter, which may still fail, on another host, whose server
// may still fail to keep it until it closes the archive, nor before a
// written archive has been verified.
bool written_records_final_p();
// The next block, or null at the end of the archive data.
union block* find_next_block();
// Marks every block up to and including b as done; never flushes.
void set_next_block_after(union block* b);
// Bytes from b to the end of the current record.
size_t available_space_after(union block* b);
// Member data moves in pieces that may run on over the records behind the
// current one in memory.  run_space_after: bytes from b to the end of the
// records that can be handed out with the current one in one piece (at
// least available_space_after(b), at most largest_data_piece()).
// set_next_block_after_run: marks every block up to and including b as
// done, b lying in the current record or in one of those behind it; each
// record passed on the way is finished as flush_archive finishes it.
size_t run_space_after(union block* b);
void set_next_block_after_run(union block* b);
size_t largest_data_piece();
off_t current_block_ordinal();
// Finishes the current record and starts the next.
void flush_archive();
void flush_read();
void flush_write();
// Skips size bytes by seeking over whole records; returns the blocks
// skipped, 0, or a negative number when seeking failed.
off_t seek_archive(off_t size);
// After reading to the end: start writing at the current record.
void reset_eof();
// Moves the archive back one record (appending after reading).  On a
// medium that cannot move back, the blocks before the append point (see
// start_appending) are zeroed instead, after a warning.
void backspace_output();

// Hooks of the modules above the buffer.  The record hook runs before each
// record is read (false) or written (true); the checkpoints install it.  The
// verify hook reads back an archive just written when it is closed under
// --verify, and returns false when it found a fault; the compare module's
// verify_volume is installed by the driver.  Null hooks do nothing.
void set_record_hook(void (*hook)(bool writing));
void set_verify_hook(bool (*hook)());
// The volume changer's part in opening the archive, installed by the
// driver: its flush steps, which open_archive installs every time (null:
// the simple steps), and its label handling under --label, matching the
// label when reading and writing it when creating.
struct volume_hooks {
  void (*flush_read)() = nullptr;
  void (*flush_write)(size_t level) = nullptr;
  void (*match_label)() = nullptr;
  void (*write_label)() = nullptr;
};
void set_volume_hooks(const volume_hooks& hooks);

// Operations for the subcommands that move the buffer's positions.

// Reading to the end for appending met the end-of-archive block b (inside
// the current record, at or before the next block): b is handed out again,
// so that new members are written over the end blocks.
void reread_from_block(union block* b);
// Appending after the old members have been read.  Before: reading has
// reached the end-of-archive blocks or the end of the data.  After: the
// current record is whole (a short last record is filled out with zero
// blocks), the archive stands where that record is to be written back (or,
// at the end of the data, right after the last whole block), and the next
// flush turns reading into writing; the new data starts at the next block.
void start_appending();
// Where appended data starts in the current record; blocks before it are
// old members that moving back must keep.  start_appending sets it.
void set_output_start(union block* b);
// Whether the archive is a local regular file in one volume, read as it is:
// one that reading may look into again past the place reached.
bool archive_file_rereadable_p();
// On such an archive: the offset of the first byte that is not zero from
// the next block to the end of the file (a failed read counts as one, after
// its error), or -1 when there is none or the archive is not such a file.
// The next block and the file position stay as they were.
off_t nonzero_after_next_block();
// On such an archive: reads again the record that holds the block of that
// ordinal (one read before), which becomes the next block handed out.
void reread_from_ordinal(off_t ordinal);

// Verifying after writing.  begin_verify: before, the archive has been
// written, flushed and moved back to its start; after, the buffer reads,
// with the first record read and its first block next.  end_verify: the
// buffer writes again (the archive is then only closed).
void begin_verify();
void end_verify();

// Deleting.  write_record_from writes record (record_size bytes, outside
// the buffer) to the archive at its current position through the write
// flush step; the current record and the next block are left as they were.
// write_record_to_stdout writes it to standard output instead (deleting as
// a filter) and counts it as written; a short write is fatal.
// stop_copying_to_stdout ends the copying of each record read to standard
// output that updating through standard input and output starts with.
void write_record_from(union block* record);
void write_record_to_stdout(const union block* record);
void stop_copying_to_stdout();
// On a regular file: write_records_at writes count records from records
// on as write_record_from writes each (through the write step, counted one
// by one), but at offset and with one call, and leaves the archive's
// position alone (the next read goes on where reading stood).
// archive_writes_at_offsets_p says whether the archive can.
bool archive_writes_at_offsets_p();
// Rewriting a local regular file that has one name (--delete) puts the
// positioned writes into a new file made beside it, with its mode and
// owner, while reading goes on in the original, which stays unchanged.
// archive_rewrite_beside copies the head bytes that the rewrite keeps as
// they are into the new file (in the kernel where it can) and sends
// write_records_at there: true when it did, false (the archive is then
// rewritten in place) when no new file can be had here (another name links
// to the archive, its owner could not be kept, its directory takes no new
// file); a failure to make, set up or fill the new file that is reported
// (no room, a quota, a mode it cannot take) is fatal, with the original
// untouched.
// archive_commit_rewrite, once everything is written, cuts the new file at
// end, flushes it to disk and renames it over the archive (while the
// original, still open, keeps the writers' lock): false after reporting
// when it could not, the original then staying as it was.
bool archive_rewrite_beside(off_t head);
bool archive_commit_rewrite(off_t end);
void write_records_at(union block* records, size_t count, off_t offset);
// Deleting on a regular file, where every record is written at its offset:
// the records still to read may come a run at a time (the file position is
// then ahead of the records handed out).
void read_runs_for_rewrite();

// Opening for reading, for the detection of compressed archives.
// read_first_record reads the first record whole (short reads are
// reblocked) over a zeroed first block; false when not even one block came.
// read_first_record_exactly reads a special file's first record until it is
// full or the data ends, keeping the whole blocks, and returns the bytes
// read (a filter child then has them from the buffer).
// reset_after_filter: a filter child now feeds the archive; the buffer
// starts over at ordinal 0, with an empty record, nothing read, and whole
// records wanted from the pipe.
bool read_first_record();
size_t read_first_record_exactly();
void reset_after_filter();
// Turns off (or on again) looking for a compression program when an archive
// is opened for reading: with it off the archive is read as it is and no
// filter is started.  For callers that feed archives straight to the reader.
void set_compression_probe(bool on);
// Allocates the current record if needed and positions at its start.
void init_buffer();
void clear_read_error_count();
// Reports a failed archive read; fatal at the start or after too many.
void archive_read_error();
// Reports a short archive write (fatal).
[[noreturn]] void archive_write_error(ssize_t status);

// Prints the totals on standard error.  Safe in a signal handler (the
// --totals=SIGNAL one): no stdio, no allocation, no locale query, errno
// kept; the text goes out with write(2) on descriptor 2, which is in step
// with the unbuffered stderr stream.
void print_total_stats();
// Some totals printed so far did not reach standard error.
bool totals_lost_p();
void set_start_time();
void set_volume_start_time();
void compute_duration();

// The human-readable size of the totals ("10KiB", "1.5KiB", "500B").
std::string human_readable_size(uintmax_t value);
