// Header reader (placeholder).
#include "list.h"

void pelk_stat_init(pelk_stat_info* st) { *st = pelk_stat_info{}; }
void pelk_stat_destroy(pelk_stat_info* st) { *st = pelk_stat_info{}; }
header_status pelk_checksum(union block*, bool) { return HEADER_FAILURE; }
header_status read_header(union block**, pelk_stat_info*, read_header_mode) { return HEADER_END_OF_FILE; }
void decode_header(union block*, pelk_stat_info*, pelk_format*, bool) {}
void skip_member() {}
void skip_file(off_t) {}
void base64_init() {}
uintmax_t from_header(const char*, size_t, const char*, uintmax_t, uintmax_t, bool, bool) { return UINTMAX_MAX; }
