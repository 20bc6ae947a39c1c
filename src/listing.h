// Member listing: the -t and -tv lines, volume labels and --test-label.
#pragma once

#include <string>

#include "common.h"

// Listing.
void list_archive();
void print_header(pelk_stat_info* st, union block* blk, off_t block_ordinal);
void simple_print_header(pelk_stat_info* st, union block* blk, off_t block_ordinal);
void print_for_mkdir(const char* dirname, size_t length, mode_t mode);
void print_volume_label();
void test_archive_label();
// The listing time text; full: "YYYY-MM-DD HH:MM:SS.NNNNNNNNN ...".
std::string pelktime(struct timespec t, bool full);
// The nine permission characters of mode into buf (10 bytes with the NUL).
void pax_decode_mode(mode_t mode, char* buf);
