// Member listing (placeholder).
#include "listing.h"

#include "list.h"

void list_archive() {}
void print_header(pelk_stat_info*, union block*, off_t) {}
void simple_print_header(pelk_stat_info*, union block*, off_t) {}
void print_for_mkdir(const char*, size_t, mode_t) {}
void print_volume_label() {}
void test_archive_label() {}
std::string pelktime(struct timespec, bool) { return ""; }
void pax_decode_mode(mode_t, char* buf) { buf[0] = 0; }
