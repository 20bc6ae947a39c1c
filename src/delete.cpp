// Delete: the archive is read and rewritten in place (a regular file into
// a new file beside it, which then replaces it).  The write position
// starts one record behind the read position and only falls further behind
// as members are dropped, so nothing is overwritten before it was read.
#include "delete.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive_device.h"
#include "buffer.h"
#include "common.h"
#include "header_block.h"
#include "header_fields.h"
#include "kuv/sysio.h"
#include "list.h"
#include "member.h"
#include "member_data.h"
#include "names.h"
#include "paxerror.h"
#include "sparse.h"
#include "system.h"
#include "tapeio.h"
#include "update.h"
#include "volume_names.h"
#include "xheader.h"

// The records being assembled, the blocks of them already filled, and how
// many blocks they hold: one record, or on a regular file a run of records
// that goes out with one write.
static std::vector<union block> new_record;
static int new_blocks;
static int new_capacity;
// The archive is standard input and the result goes to standard output.
static bool acting_as_filter;
// A regular file: each record goes straight to its place with a positioned
// write, and reading never moves back.
static bool writing_at_offsets;
// A tape request was refused because the archive is no tape: positioning
// goes by offsets from then on, without asking again.
static bool not_a_tape;

// Spaces a tape by count records; false when the medium cannot.
static bool tape_space(off_t count) {
  if (count == 0) return true;
  if (not_a_tape || count > INT_MAX || count < -INT_MAX) return false;
  tape_op op = count > 0 ? TAPE_SPACE_FORWARD_RECORDS : TAPE_SPACE_BACKWARD_RECORDS;
  int n = static_cast<int>(count > 0 ? count : -count);
  if (archive_tape_operation(op, n) == 0) return true;
  if (errno == EIO && archive_tape_operation(op, n) == 0) return true;
  if (errno == ENOTTY) not_a_tape = true;
  return false;
}

static void seek_to(off_t position) {
  if (position < 0) position = 0;
  if (archive_lseek(position, SEEK_SET) != position)
    seek_error_details(current_archive_name(), static_cast<uintmax_t>(position));
}

void move_archive(off_t count) {
  if (count == 0 || tape_space(count)) return;
  off_t current = archive_lseek(0, SEEK_CUR);
  off_t step;
  off_t position;
  if (current < 0 || __builtin_mul_overflow(static_cast<off_t>(record_size), count, &step) ||
      __builtin_add_overflow(current, step, &position)) {
    seek_error_details(current_archive_name(), current < 0 ? 0 : static_cast<uintmax_t>(current));
    return;
  }
  seek_to(position);
}

// Where the next record of the rewritten archive goes, in records.
static off_t write_record_number() { return archive_stats().records_written + archive_stats().records_skipped; }

static void write_record(bool move_back) {
  if (acting_as_filter) {
    write_record_to_stdout(new_record.data());
  } else if (writing_at_offsets) {
    write_records_at(new_record.data(), static_cast<size_t>(new_blocks / blocking_factor),
                     write_record_number() * static_cast<off_t>(record_size));
  } else {
    off_t write_number = write_record_number();
    off_t delta = write_number - archive_stats().records_read;
    // On a seekable file go by absolute offsets, which stay right even when
    // the last record read was short; a tape is spaced by records.
    off_t read_position = archive_lseek(0, SEEK_CUR);
    off_t write_position = write_number * static_cast<off_t>(record_size);
    bool by_tape = delta != 0 && tape_space(delta);
    if (!by_tape && read_position != write_position) seek_to(write_position);
    write_record_from(new_record.data());
    if (move_back) {
      if (by_tape || read_position < 0)
        move_archive(archive_stats().records_read - write_record_number());
      else
        seek_to(read_position);
    }
  }
  new_blocks = 0;
}

// Appends the bytes of records read earlier (an extended header with its
// data, long-name records) to the record being assembled, the last block
// padded with zeros.
static void write_recent_bytes(const char* data, size_t size) {
  size_t whole = size / BLOCKSIZE;
  for (size_t i = 0; i < whole; i++) {
    memcpy(new_record[static_cast<size_t>(new_blocks++)].buffer, data + i * BLOCKSIZE, BLOCKSIZE);
    if (new_blocks == new_capacity) write_record(true);
  }
  size_t rest = size % BLOCKSIZE;
  if (rest) {
    char* dst = new_record[static_cast<size_t>(new_blocks++)].buffer;
    memcpy(dst, data + whole * BLOCKSIZE, rest);
    memset(dst + rest, 0, BLOCKSIZE - rest);
    if (new_blocks == new_capacity) write_record(true);
  }
}

// Whether the name list selects the member for deletion; counts the match.
static bool delete_selected(const char* name) {
  name_node* node = name_scan(name);
  if (!node) return false;
  node->match_count++;
  return occurrence_option ? node->match_count == occurrence_option : node->match_count != 0;
}

// The blocks the member's data takes in the archive: its stored size, which
// for a sparse member is less than the size of the file it restores.
static off_t data_blocks(const pelk_stat_info* st) { return size_blocks(st->stored_size); }

// Reads the next record for the rewrite; false at the end of the data.
static bool next_record() {
  flush_archive();
  return blocks_left_in_record() > 0;
}

// An extension block of an old-style sparse header, copied with it.
static void keep_extension_block(const union block* ext) {
  new_record[static_cast<size_t>(new_blocks++)] = *ext;
  if (new_blocks == new_capacity) write_record(true);
}

// Passes over the data of a member that is dropped.
static void drop_member(member& m) {
  if (!pass_raw_member_header(m, nullptr)) return;
  off_t blocks = data_blocks(&m.info);
  // The data is not copied: seek over its whole records where the archive
  // can, as reading does.  Data too large for any archive is not sought
  // over: the reading below meets the end of the archive.
  std::optional<off_t> bytes = size_block_bytes(m.info.stored_size);
  if (bytes && seekable_archive_p()) {
    off_t skipped = seek_archive(*bytes);
    if (skipped < 0)
      set_seekable_archive(false);
    else
      blocks -= skipped;
  }
  while (static_cast<off_t>(blocks_left_in_record()) <= blocks) {
    blocks -= static_cast<off_t>(blocks_left_in_record());
    if (!next_record()) {
      if (blocks) paxerror(0, "Unexpected EOF in archive");
      return;
    }
  }
  if (blocks) set_next_block_after(find_next_block() + (blocks - 1));
}

// Copies the header of member m and its data into the record being
// assembled.  False when the archive ends inside the data.
static bool copy_header_and_data(member& m) {
  new_record[static_cast<size_t>(new_blocks++)] = *m.header;
  if (new_blocks == new_capacity) write_record(true);
  if (!pass_raw_member_header(m, keep_extension_block)) return false;

  off_t blocks = data_blocks(&m.info);
  while (blocks > 0) {
    if (blocks_left_in_record() == 0 && !next_record()) {
      paxerror(0, "Unexpected EOF in archive");
      return false;
    }
    union block* next = find_next_block();
    off_t count = std::min<off_t>({static_cast<off_t>(blocks_left_in_record()), new_capacity - new_blocks, blocks});
    memcpy(new_record[static_cast<size_t>(new_blocks)].buffer, next->buffer, static_cast<size_t>(count) * BLOCKSIZE);
    new_blocks += static_cast<int>(count);
    set_next_block_after(next + (count - 1));
    blocks -= count;
    if (new_blocks == new_capacity) write_record(true);
  }
  return true;
}

// Copies member m, which is kept, with the records that named it.
static bool keep_member(member& m, const std::string& ext_header, size_t ext_size) {
  // A member can carry both an extended header and long-name records (the
  // extended header need not repeat the name): all of them travel with it,
  // the long-name records as whole blocks.
  if (ext_size) write_recent_bytes(ext_header.data(), ext_size);
  write_recent_bytes(m.long_name.data(), m.long_name_blocks * BLOCKSIZE);
  write_recent_bytes(m.long_link.data(), m.long_link_blocks * BLOCKSIZE);
  return copy_header_and_data(m);
}

// As a filter with nothing to delete, the rest of the input still belongs
// on standard output.
static void pass_rest_through() {
  size_t held = record_block_count() * BLOCKSIZE;
  if (held && full_write(STDOUT_FILENO, record_first_block(), held) != held) archive_write_error(0);
  std::vector<char> buf(record_size);
  for (;;) {
    ssize_t got = archive_read_bytes(buf.data(), buf.size());
    if (got < 0) {
      archive_read_error();
      continue;
    }
    if (got == 0) break;
    if (full_write(STDOUT_FILENO, buf.data(), static_cast<size_t>(got)) != static_cast<size_t>(got))
      archive_write_error(0);
  }
}

void delete_archive_members() {
  header_status previous = HEADER_STILL_UNREAD;
  bool found = false;
  bool start_is_member = false;
  bool beside = false;
  member m;

  name_gather();
  open_archive(ACCESS_UPDATE);
  acting_as_filter = strcmp(current_archive_name(), "-") == 0;
  writing_at_offsets = !acting_as_filter && archive_writes_at_offsets_p();
  not_a_tape = false;

  // Find the first header that the rewrite has to move: a selected member,
  // or the extended or long-name records in front of a member.
  for (bool searching = true; searching;) {
    header_status status = read_member(m, read_header_x_raw, member_decoding::names);
    m.info.stored_size = m.info.st.st_size;
    switch (status) {
      case HEADER_STILL_UNREAD:
        abort();

      case HEADER_SUCCESS:
        if (delete_selected(m.info.name.c_str())) {
          found = start_is_member = true;
          searching = false;
        } else if (sparse_extension_follows_p(m.header)) {
          if (pass_raw_member_header(m, nullptr)) skip_file(m.info.stored_size);
        } else {
          skip_member(m);
        }
        break;

      case HEADER_SUCCESS_EXTENDED:
        found = true;
        searching = false;
        break;

      case HEADER_ZERO_BLOCK:
        if (ignore_zeros_option) {
          set_next_block_after(m.header);
          break;
        }
        searching = false;
        break;

      case HEADER_END_OF_FILE:
        searching = false;
        break;

      case HEADER_FAILURE:
        set_next_block_after(m.header);
        report_bad_header(previous);
        break;
    }
    previous = status;
  }

  set_records_skipped(archive_stats().records_read - 1);
  new_capacity = writing_at_offsets ? static_cast<int>(largest_data_piece() / BLOCKSIZE) : blocking_factor;
  new_record.assign(static_cast<size_t>(new_capacity), block{});

  if (!found) {
    if (acting_as_filter) pass_rest_through();
  } else {
    stop_copying_to_stdout();
    // A regular file is rewritten into a new file beside it that replaces
    // it once complete: a run cut short leaves the old archive as it was.
    beside = writing_at_offsets && archive_rewrite_beside(write_record_number() * static_cast<off_t>(record_size));
    if (writing_at_offsets) read_runs_for_rewrite();
    new_blocks = static_cast<int>(m.header - record_first_block());
    std::copy(record_first_block(), m.header, new_record.begin());

    bool reading = true;
    if (start_is_member) drop_member(m);
    while (reading) {
      if (blocks_left_in_record() == 0 && !next_record()) break;
      // A global extended header belongs to no member: it is copied as it
      // stands, so that it is not lost with the member it precedes.
      pelk_stat_destroy(&m.info);
      union block* next = find_next_block();
      if (next && next->header.typeflag == XGLTYPE && pelk_checksum(next, true) == HEADER_SUCCESS &&
          read_member(m, read_header_x_raw, member_decoding::names) == HEADER_SUCCESS_EXTENDED) {
        m.info.stored_size = m.info.st.st_size;
        if (!copy_header_and_data(m)) break;
        continue;
      }
      header_status status = read_member(m, read_header_auto, member_decoding::names);
      switch (status) {
        case HEADER_ZERO_BLOCK:
          if (ignore_zeros_option) {
            set_next_block_after(m.header);
            continue;
          }
          reading = false;
          break;
        case HEADER_END_OF_FILE:
        case HEADER_STILL_UNREAD:
          reading = false;
          break;
        case HEADER_FAILURE:
          paxerror(0, "Deleting non-header from archive");
          set_next_block_after(m.header);
          break;
        case HEADER_SUCCESS:
        case HEADER_SUCCESS_EXTENDED: {
          // The extended header as read, before decoding applies it.
          std::string ext = m.info.ext_header.buffer;
          size_t ext_size = m.info.ext_header.size;
          ext_size = ext_size ? std::min(ext.size(), BLOCKSIZE + ext_size) : 0;
          // The header's size field, unless the extended header gives the
          // stored size.
          m.info.stored_size = m.info.st.st_size;
          xheader_decode(&m.info);
          if (delete_selected(m.info.name.c_str()))
            drop_member(m);
          else if (!keep_member(m, ext, ext_size))
            reading = false;
          break;
        }
      }
    }

    // The new end of the archive: at least two zero blocks, ending a record.
    int zero_blocks = 0;
    for (;;) {
      int fill_end = (new_blocks / blocking_factor + 1) * blocking_factor;
      std::fill(new_record.begin() + new_blocks, new_record.begin() + fill_end, block{});
      zero_blocks += fill_end - new_blocks;
      new_blocks = fill_end;
      if (zero_blocks >= 2) {
        write_record(false);
        break;
      }
      if (new_blocks == new_capacity) write_record(true);
    }
    off_t end = write_record_number() * static_cast<off_t>(record_size);
    if (beside) {
      archive_commit_rewrite(end);
    } else {
      if (writing_at_offsets) seek_to(end);
      if (!acting_as_filter && archive_truncate() != 0) truncate_warn(current_archive_name());
    }
  }

  new_record.clear();
  new_record.shrink_to_fit();
  close_archive();
  names_notfound();
}
