// Record buffer (placeholder).
#include "buffer.h"

void open_archive(int) {}
void close_archive() {}
union block* find_next_block() { return nullptr; }
void set_next_block_after(union block*) {}
size_t available_space_after(union block*) { return 0; }
off_t current_block_ordinal() { return 0; }
void flush_archive() {}
void flush_read() {}
void flush_write() {}
off_t seek_archive(off_t) { return 0; }
void reset_eof() {}
void backspace_output() {}
void init_buffer() {}
void clear_read_error_count() {}
void print_total_stats() {}
void set_start_time() {}
void set_volume_start_time() {}
void compute_duration() {}
const char* current_archive_name() { return archive_name_array.empty() ? "-" : archive_name_array[archive_name_cursor].c_str(); }
