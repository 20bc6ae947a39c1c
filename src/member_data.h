// The member-data walker: the one loop that moves a member's data between
// the record buffer and whoever reads or writes it.  Data goes in pieces
// that run from the next block to the end of the records in memory with it
// (see run_space_after) or of the data, whichever comes first; each piece
// is used in place (no copy), and before each piece the multi-volume
// bookkeeping learns how much is left.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "buffer.h"
#include "common.h"
#include "header_block.h"
#include "paxerror.h"

// The multi-volume bookkeeping: where the data of the member being moved
// stands, so that a volume change can say on the next volume what it
// continues.  Kept only with --multi-volume.
struct member_position {
  std::optional<std::string> name;  // the member's given name; none when no member's data is moving
  off_t totsize = 0;                // its stored size
  off_t sizeleft = 0;               // the bytes of it still to come
  bool sparse = false;              // a sparse member: its map comes before its data
};
member_position& mv_current_member();

// The member whose data is moving through the record buffer begins: its
// given name (stored_name) and size are remembered.
void mv_begin(const pelk_stat_info* st);
// The member is complete.
void mv_end();
// size bytes of the member are not yet passed to (or taken from) the buffer;
// the walker calls it before each piece of data is asked for.
void mv_size_left(off_t size);
// The member's total size, when it is known only after mv_begin.
void mv_total_size(off_t size);

// Where a walk over member data ended.
struct data_walk {
  // Bytes of the data that the blocks marked done cover: the member's size
  // less what is still ahead in the archive.
  off_t passed = 0;
  // Writing: bytes the callback filled; less than passed only when a piece
  // was cut short.
  off_t handled = 0;
  // Reading: the archive ended before the data did.
  bool eof = false;
};

// Reads span bytes of member data, of which the multi-volume bookkeeping
// counts size (less than span only in the padding of the last block).
template <typename Take> data_walk read_member_span(off_t span, off_t size, Take&& take) {
  data_walk w;
  while (w.passed < span) {
    mv_size_left(w.passed < size ? size - w.passed : 0);
    union block* b = find_next_block();
    if (!b) {
      w.eof = true;
      break;
    }
    size_t avail = run_space_after(b);
    off_t left = span - w.passed;
    size_t count = static_cast<uintmax_t>(left) < avail ? static_cast<size_t>(left) : avail;
    bool more = take(static_cast<char*>(b->buffer), count);
    set_next_block_after_run(b + (count - 1) / BLOCKSIZE);
    w.passed += static_cast<off_t>(count);
    if (!more) break;
  }
  return w;
}

// Reads size bytes of member data.  take(char* data, size_t count)
// gets each piece and returns false to stop: the blocks of that piece are
// marked done either way, and what follows it is left in the archive for
// the caller to skip or read on.  At the end of the archive the walk stops
// with eof set; the caller reports it.
template <typename Take> data_walk read_member_data(off_t size, Take&& take) {
  return read_member_span(size, size, take);
}

// The same over every block that size bytes round to, for data padded to
// whole blocks inside it (the regions of a sparse member, each starting on
// a block of its own): take gets the padding too, up to the end of the
// last block, and the bookkeeping hears the bytes of size still ahead.
template <typename Take> data_walk read_member_blocks(off_t size, Take&& take) {
  return read_member_span(size_block_bytes(size).value_or(type_maximum<off_t>() / BLOCKSIZE * BLOCKSIZE), size,
                          take);
}

// Writes size bytes of member data.  fill(char* data, size_t count) puts up
// to count bytes at data and returns how many it put; the tail of the last
// block of the data is zeroed first.  A short fill ends the walk: the rest
// of that piece is zeroed and its blocks marked done, and the caller pads
// or stops as it needs (passed says how far the blocks go).
template <typename Fill> data_walk write_member_data(off_t size, Fill&& fill) {
  data_walk w;
  while (w.passed < size) {
    mv_size_left(size - w.passed);
    union block* b = find_next_block();
    // Writing always has a record to hand out; only a reading buffer runs dry.
    if (!b) paxfatal(0, "Unexpected EOF in archive");
    size_t count = run_space_after(b);
    off_t left = size - w.passed;
    if (static_cast<uintmax_t>(left) < count) {
      count = static_cast<size_t>(left);
      size_t tail = count % BLOCKSIZE;
      if (tail) memset(b->buffer + count, 0, BLOCKSIZE - tail);
    }
    size_t got = fill(static_cast<char*>(b->buffer), count);
    if (got < count) memset(b->buffer + got, 0, count - got);
    set_next_block_after_run(b + (count - 1) / BLOCKSIZE);
    w.passed += static_cast<off_t>(count);
    w.handled += static_cast<off_t>(got);
    if (got < count) break;
  }
  return w;
}

// Skips size bytes of member data, seeking over whole records when the
// archive allows it.
void skip_file(off_t size);
