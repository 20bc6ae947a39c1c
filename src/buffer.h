// The record buffer: all archive input and output, as 512-byte blocks handed
// out and taken back, read and written in records of blocking_factor blocks.
#pragma once

#include <sys/types.h>

#include <ctime>

#include "common.h"

// Statistics.
inline off_t records_read = 0;
inline off_t records_written = 0;
inline off_t records_skipped = 0;
inline double bytes_written = 0;
inline double prev_written = 0;
inline double duration = 0;
inline struct timespec start_time {};
inline struct timespec volume_start_time {};
inline struct timespec last_stat_time {};

// The archive handle: a local descriptor, or a remote handle (>= 2^30).
inline int archive = -1;
inline constexpr int REMOTE_HANDLE_BASE = 1 << 30;
inline struct stat archive_stat {};
inline bool seekable_archive = false;
inline bool dev_null_output = false;
inline int access_mode_current = ACCESS_READ;
inline bool time_to_start_writing = false;
inline union block* output_start = nullptr;
inline bool write_archive_to_stdout = false;
inline bool hit_eof = false;

void open_archive(int mode);
void close_archive();
union block* find_next_block();
void set_next_block_after(union block* b);
size_t available_space_after(union block* b);
off_t current_block_ordinal();
void flush_archive();
void flush_read();
void flush_write();
// Skips size bytes by seeking over whole records; returns the blocks
// skipped, 0, or a negative number when seeking failed.
off_t seek_archive(off_t size);
void reset_eof();
void backspace_output();
void init_buffer();
void clear_read_error_count();

void print_total_stats();
void set_start_time();
void set_volume_start_time();
void compute_duration();

// The current archive name (the volume in use).
const char* current_archive_name();
