// Multi-volume archives: the bookkeeping of which member's data is moving
// through the record buffer, so that a volume change can say on the next
// volume what it continues.  Every operation that moves a member's data
// tells this module where the member begins (mv_begin), how much of it is
// left (mv_size_left, which the member-data walker calls before each piece)
// and where it ends (mv_end).
#pragma once

#include <sys/types.h>

struct pelk_stat_info;

// A member's data is about to move through the buffer: it becomes the member
// a volume change continues, with all of its size left.
void mv_begin(const pelk_stat_info* st);
// The member's data has moved completely.
void mv_end();
// size bytes of the member's data are still to move.
void mv_size_left(off_t size);
// The member's total size, when it is known only after mv_begin.
void mv_total_size(off_t size);
