// The member-data walker's bookkeeping of the member being moved, and the
// skipping of member data.
#include "member_data.h"

#include "buffer.h"
#include "common.h"
#include "header_block.h"
#include "paxerror.h"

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

void skip_file(off_t size) {
  mv_size_left(size);
  if (seekable_archive_p()) {
    off_t skipped = seek_archive(size);
    if (skipped < 0)
      set_seekable_archive(false);
    else
      size -= skipped * BLOCKSIZE;
  }
  // Pass whole runs of blocks at once; nothing is copied.
  if (read_member_data(size, [](char*, size_t) { return true; }).eof) paxfatal(0, "Unexpected EOF in archive");
}
