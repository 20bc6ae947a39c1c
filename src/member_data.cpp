// The member-data walker's bookkeeping of the member being moved.
#include "member_data.h"

// Keeps the one record of the member whose data is moving: mv_begin fills it, the size setters
// adjust it, mv_end clears only its name, and without multi_volume_option these calls leave it
// alone.
static member_position current_member;

member_position& mv_current_member() { return current_member; }

void mv_begin(const pelk_stat_info* st) {
  if (!multi_volume_option) return;
  current_member.name = st->stored_name;
  current_member.totsize = current_member.sizeleft = st->stored_size;
  current_member.sparse = st->sparse;
}

void mv_end() {
  if (!multi_volume_option) return;
  current_member.name.reset();
}

void mv_size_left(off_t size) {
  if (multi_volume_option) current_member.sizeleft = size;
}

void mv_total_size(off_t size) {
  if (multi_volume_option) current_member.totsize = size;
}
