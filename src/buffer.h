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

#include "common.h"
#include "tapeio.h"

// Statistics.
inline off_t records_read = 0;     // records read from the archive
inline off_t records_written = 0;  // records written to the current volume
inline off_t records_skipped = 0;  // records not copied by deletion
inline double bytes_written = 0;   // bytes written to the current volume
inline double prev_written = 0;    // bytes written to earlier volumes
inline double duration = 0;        // seconds of archive activity so far
inline struct timespec start_time {};
inline struct timespec volume_start_time {};
inline struct timespec last_stat_time {};

// The archive handle: a handle of the archive device chosen when the
// archive was opened (a local descriptor, or a remote handle).
inline int archive = -1;
inline struct stat archive_stat {};
inline bool seekable_archive = false;
inline bool dev_null_output = false;
inline int access_mode_current = ACCESS_READ;
// Set by appending: the next flush turns reading into writing, and the new
// data starts at output_start within the current record.
inline bool time_to_start_writing = false;
inline union block* output_start = nullptr;
// Updating through standard input and output: every record read is first
// written to standard output.
inline bool write_archive_to_stdout = false;
inline bool hit_eof = false;
// Keep reading until a record is full (forced for pipes and filters).
inline bool read_full_records = false;

// The current record.  record_end is one past its last valid block (a short
// record ends early); record_start_block is the archive ordinal of its first
// block, counted from the start of the first volume and never reset.
inline union block* record_start = nullptr;
inline union block* record_end = nullptr;
inline union block* current_block = nullptr;
inline off_t record_start_block = 0;
inline int record_index = 0;  // which of the two records is current

// The flush steps.  open_archive installs the multi-volume-aware ones; the
// simple ones below do the plain work and serve as the default.
inline void (*flush_read_ptr)() = nullptr;
inline void (*flush_write_ptr)(size_t level) = nullptr;
// Reads one record into record_start, handling short reads and read errors.
void simple_flush_read();
// Writes the current record; level is the bytes of it that hold data.
void simple_flush_write(size_t level);
// Writes the current record to the archive; returns the bytes written.
ssize_t write_archive_record();

void open_archive(int mode);
// Closes the archive (flushing, verifying and collecting the filter child
// as needed).  True unless something went wrong that a written archive may
// have suffered from: closing failed, or verifying it found a fault.
// (Failed writes and a failed filter are fatal before that.)
bool close_archive();
// True while every record counted as written is in the archive itself: not
// so behind a filter, which may still fail, nor before a written archive
// has been verified.
bool written_records_final_p();
// The next block, or null at the end of the archive data.
union block* find_next_block();
// Marks every block up to and including b as done; never flushes.
void set_next_block_after(union block* b);
// Bytes from b to the end of the current record.
size_t available_space_after(union block* b);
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
// Moves the archive back one record (appending after reading).
void backspace_output();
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
void set_start_time();
void set_volume_start_time();
void compute_duration();

// The current archive name (the volume in use).
const char* current_archive_name();

// Operations on the archive handle, through the device that opened it (see
// archive_device.h for what each does).  archive_open chooses the device by
// the name and returns the new handle (or -1) without storing it; a handle
// the caller makes itself (a pipe, a standard stream) is local, and
// archive_use_local says so.
int archive_open(const char* name, int flags);
void archive_use_local();
// True when the archive is reached through the remote tape client.
bool archive_remote_p();
ssize_t archive_read_bytes(void* buf, size_t count);
size_t archive_write_bytes(const void* buf, size_t count);
off_t archive_lseek(off_t offset, int whence);
int archive_close();
bool archive_fstat(struct stat* st);
int archive_sync();
int archive_truncate();
int archive_tape_operation(tape_op op, int count);

// The human-readable size of the totals ("10KiB", "1.5KiB", "500B").
std::string human_readable_size(uintmax_t value);
