// Extended headers (placeholder).
#include "xheader.h"

void xheader_read(xheader*, union block*, off_t) {}
void xheader_decode(pelk_stat_info*) {}
void xheader_decode_global(xheader*) {}
void xheader_destroy(xheader* x) { *x = xheader{}; }
void xheader_set_option(const char*) {}
