// Multi-volume archives.  Without volume changes nothing needs to know
// where members begin and end, so the bookkeeping keeps nothing yet.
#include "volume.h"

void mv_begin(const pelk_stat_info*) {}
void mv_end() {}
void mv_size_left(off_t) {}
void mv_total_size(off_t) {}
