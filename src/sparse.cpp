// Sparse members.
#include "sparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "buffer.h"
#include "common.h"
#include "format.h"
#include "header_block.h"
#include "header_fields.h"
#include "header_writer.h"
#include "kuv/decimal.h"
#include "kuv/quotearg.h"
#include "kuv/sysio.h"
#include "member.h"
#include "member_data.h"
#include "misc.h"
#include "paxerror.h"
#include "xheader.h"

namespace {

constexpr off_t off_max = type_maximum<off_t>();
// A map entry's size is a memory size that the offset type holds too.
constexpr uintmax_t numbytes_max = std::min<uintmax_t>(SIZE_MAX, static_cast<uintmax_t>(off_max));

// File data moves through this buffer in pieces this large; the 512-byte
// blocks inside a piece are examined in memory.
constexpr size_t io_piece = 128 * 1024;
alignas(4096) char io_buffer[io_piece];
const char zero_buffer[io_piece] = {};

off_t positive(off_t n) { return n < 0 ? 0 : n; }

bool zero_block_p(const char* p, size_t n) { return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0); }

// Appends an entry; a full map grows by half (to 4 entries at first), so
// that building a map of n entries copies O(n) of them.
void sparse_add_map(std::vector<sparse_region>* map, sparse_region r) {
  if (map->size() == map->capacity()) map->reserve(map->empty() ? 4 : map->size() + (map->size() + 1) / 2);
  map->push_back(r);
}

// ---------------------------------------------------------------------------
// Scanning.

struct map_builder {
  std::vector<sparse_region>* map;
  off_t data_size = 0;
  sparse_region current{0, 0};

  // A whole block of zeros (or the file's zero tail) ends the region.
  void close_region() {
    if (current.numbytes) sparse_add_map(map, current);
    current = {0, 0};
  }
  // The n bytes at file offset o, n at most one block.
  void piece(off_t o, const char* p, size_t n) {
    if (zero_block_p(p, n)) {
      close_region();
      return;
    }
    if (!current.numbytes) current.offset = o;
    current.numbytes += static_cast<off_t>(n);
    data_size += static_cast<off_t>(n);
  }
};

// Reads until count bytes are in buf or the file ends; -1 on a read error.
ssize_t pread_full(int fd, char* buf, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, buf + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Hands the blocks of [from, to) to b (to negative: up to the end of the
// file); *end receives where the data ended.  False on a read error, with
// *fail_offset set.
bool scan_range(int fd, off_t from, off_t to, map_builder* b, off_t* end, off_t* fail_offset) {
  off_t pos = from;
  while (to < 0 || pos < to) {
    size_t want = io_piece;
    if (to >= 0 && static_cast<uintmax_t>(to - pos) < want) want = static_cast<size_t>(to - pos);
    ssize_t got = pread_full(fd, io_buffer, want, pos);
    if (got < 0) {
      *fail_offset = pos;
      return false;
    }
    size_t n = static_cast<size_t>(got);
    for (size_t i = 0; i < n; i += BLOCKSIZE)
      b->piece(pos + static_cast<off_t>(i), io_buffer + i, std::min<size_t>(BLOCKSIZE, n - i));
    pos += got;
    if (n < want) break;
  }
  *end = pos;
  return true;
}

// The scan over the extents of data that the file system reports: holes
// are never read, and since a hole reads as zeros, passing one ends the
// region exactly as reading its zero blocks would.  False when the file
// system cannot tell holes (the caller then reads everything).
bool scan_data_extents(int fd, map_builder* b, off_t* end, off_t* fail_offset, bool* read_failed) {
  struct stat s;
  if (fstat(fd, &s) != 0) return false;
  off_t size = s.st_size;
  off_t pos = 0;
  while (pos < size) {
    off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) return false;
      data = size;
    }
    // Extents of file systems are whole blocks, but the map's regions
    // start on 512-byte boundaries whatever they report.
    off_t start = std::max(pos, data / BLOCKSIZE * BLOCKSIZE);
    if (start >= size) break;
    if (start > pos) b->close_region();
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      if (errno != ENXIO) return false;
      hole = size;
    }
    off_t stop = hole >= size ? size : std::min(size, size_block_bytes(hole).value_or(size));
    off_t reached;
    if (!scan_range(fd, start, stop, b, &reached, fail_offset)) {
      *read_failed = true;
      return false;
    }
    pos = reached;
    if (reached < stop) {
      size = reached;  // the file shrank while it was read
      break;
    }
  }
  if (pos < size) b->close_region();
  *end = size;
  return true;
}

// ---------------------------------------------------------------------------
// The operation on one member and the representations' tables.

struct sparse_optab;

struct pelk_sparse_file {
  int fd = -1;             // -1 while skipping
  bool seekable = false;
  off_t offset = 0;        // position in a file that cannot seek
  off_t dumped_size = 0;   // stored bytes moved through the archive so far
  member* written = nullptr;  // the member being written, when dumping
  pelk_stat_info* stat_info = nullptr;
  pelk_format format = DEFAULT_FORMAT;
  // Read from the archive: the map read with the header was refused.
  bool map_refused = false;
  const sparse_optab* optab = nullptr;
  sparse_difference_reporter report = nullptr;  // set while comparing
};

// An empty dump_header slot means the representation is read only.
// map_in_header: the map travels in the header block and its extension
// blocks, read with the header; decode_header finishes the map before the
// regions' data is read.
struct sparse_optab {
  bool (*sparse_member_p)(const union block* header, const pelk_stat_info* st);
  bool (*dump_header)(pelk_sparse_file* file);
  void (*fixup_header)(const union block* header, pelk_stat_info* st);
  bool (*decode_header)(pelk_sparse_file* file);
  bool map_in_header;
};

const char* member_name(const pelk_sparse_file* file) { return file->stat_info->stored_name.c_str(); }

// The stored bytes not taken yet; none once the archive has ended (that
// was reported already).
off_t stored_left(const pelk_sparse_file* file) {
  return archive_hit_eof_p() ? 0 : positive(file->stat_info->stored_size - file->dumped_size);
}

// Zeros written up to offset, for an output that cannot seek.
bool dump_zeros(pelk_sparse_file* file, off_t offset) {
  if (offset < file->offset) {
    errno = EINVAL;
    return false;
  }
  while (file->offset < offset) {
    size_t n = static_cast<size_t>(std::min<uintmax_t>(static_cast<uintmax_t>(offset - file->offset), io_piece));
    errno = 0;
    size_t written = full_write(file->fd, zero_buffer, n);
    file->offset += static_cast<off_t>(written);
    if (written < n) {
      if (errno == 0) errno = EINVAL;
      return false;
    }
  }
  return true;
}

bool lseek_or_error(pelk_sparse_file* file, off_t offset) {
  bool ok = file->seekable ? lseek(file->fd, offset, SEEK_SET) == offset : dump_zeros(file, offset);
  if (!ok) seek_diag_details(member_name(file), offset);
  return ok;
}

// The next archive block, zero-filled, for writing.
union block* fresh_block() {
  union block* b = find_next_block();
  if (!b) paxfatal(0, "Unexpected EOF in archive");
  memset(b->buffer, 0, BLOCKSIZE);
  return b;
}

const union block* archive_next_block(void*) {
  union block* b = find_next_block();
  if (b) set_next_block_after(b);
  return b;
}

// The same for the map at the start of a member's stored data, telling the
// multi-volume bookkeeping how much of the data is left before each block.
struct map_block_reader {
  const pelk_sparse_file* file;
  off_t blocks = 0;
};

const union block* map_next_block(void* closure) {
  auto* r = static_cast<map_block_reader*>(closure);
  mv_size_left(positive(r->file->stat_info->stored_size - r->file->dumped_size - r->blocks * BLOCKSIZE));
  r->blocks++;
  return archive_next_block(nullptr);
}

// ---------------------------------------------------------------------------
// Moving region data.

// The regions of a map as the member's stored data runs through them.
// Each region's data starts on a block of its own: after a region whose
// size is not a whole number of blocks, the rest of its block is padding.
struct region_cursor {
  const std::vector<sparse_region>& map;
  size_t next = 0;     // the next region to enter
  size_t current = 0;  // the region whose data is moving
  off_t left = 0;      // its bytes still to move
  size_t pad = 0;      // padding still to pass after it

  // Enters the regions in turn, telling start(index) of each, up to one
  // that has data; left stays 0 when none is left.  False when start does.
  template <typename Start> bool enter(Start&& start) {
    while (left == 0 && next < map.size()) {
      current = next++;
      if (!start(current)) return false;
      left = map[current].numbytes;
    }
    return true;
  }
  // The file offset of the current region's next byte.
  off_t offset() const { return map[current].offset + (map[current].numbytes - left); }
  void moved(size_t n) {
    left -= static_cast<off_t>(n);
    if (left == 0) pad = static_cast<size_t>((BLOCKSIZE - map[current].numbytes % BLOCKSIZE) % BLOCKSIZE);
  }
};

// Reads the regions' data out of the archive through the member-data
// walker: start(index) as each region is entered (the empty ones after
// the last data included), use(file offset, data, count) for each piece.
template <typename Start, typename Use> bool read_regions(pelk_sparse_file* file, Start&& start, Use&& use) {
  region_cursor c{file->stat_info->sparse_map};
  bool ok = c.enter(start);
  if (ok && c.left) {
    data_walk w = read_member_blocks(stored_left(file), [&](char* data, size_t count) {
      for (size_t p = 0; p < count;) {
        if (c.pad) {
          size_t k = std::min(c.pad, count - p);
          p += k;
          c.pad -= k;
        } else if (c.left == 0) {
          if (!c.enter(start)) return ok = false;
          if (c.left == 0) return false;  // the map is done
        } else {
          size_t k = static_cast<size_t>(std::min<uintmax_t>(static_cast<uintmax_t>(c.left), count - p));
          if (!use(c.offset(), data + p, k)) return ok = false;
          p += k;
          c.moved(k);
        }
      }
      return true;
    });
    file->dumped_size += w.passed;
    if (w.eof) {
      paxerror(0, "Unexpected EOF in archive");
      return false;
    }
  }
  if (ok) ok = c.enter(start);
  if (ok && c.left) {
    // Only a map that claims more data than the member stores gets here,
    // and those are refused when the map is read.
    paxerror(0, "%s: invalid sparse archive member", member_name(file));
    ok = false;
  }
  return ok;
}

// Copies the regions' data from the file into the archive, read straight
// into the record buffer through the member-data walker.  A file that ends
// early, or cannot be read, is reported and the member padded with zeros.
bool sparse_dump_regions(pelk_sparse_file* file) {
  pelk_stat_info* st = file->stat_info;
  region_cursor c{st->sparse_map};
  auto start = [&](size_t i) { return lseek_or_error(file, st->sparse_map[i].offset); };
  bool ok = c.enter(start);
  off_t total = st->stored_size - file->dumped_size;
  data_walk w = write_member_data(ok ? total : 0, [&](char* data, size_t count) {
    size_t p = 0;
    while (p < count) {
      if (c.pad) {
        size_t k = std::min(c.pad, count - p);
        memset(data + p, 0, k);
        p += k;
        c.pad -= k;
        continue;
      }
      if (c.left == 0) {
        if (!c.enter(start)) {
          ok = false;
          return p;
        }
        if (c.left == 0) return p;
        continue;
      }
      size_t k = static_cast<size_t>(std::min<uintmax_t>(static_cast<uintmax_t>(c.left), count - p));
      off_t at = c.offset();
      size_t got = full_read(file->fd, data + p, k);
      file->dumped_size += static_cast<off_t>(got);
      p += got;
      c.moved(got);
      if (got < k) {
        ok = false;
        if (errno != 0) {
          read_diag_details(member_name(file), at + static_cast<off_t>(got), std::min<size_t>(BLOCKSIZE, k - got));
          return p;
        }
        off_t missing = st->stored_size - file->dumped_size;
        std::string text = std::to_string(static_cast<intmax_t>(missing));
        warnopt(WARN_FILE_SHRANK, 0,
                missing == 1 ? "%s: File shrank by %s byte; padding with zeros"
                             : "%s: File shrank by %s bytes; padding with zeros",
                quotearg_colon(member_name(file)), text.c_str());
        if (!ignore_failed_read_option) set_exit_status(1);
        return p;
      }
    }
    return p;
  });
  // What the file did not give is zeros, so the member has its declared size.
  pad_archive(total - w.passed);
  return ok;
}

// ---------------------------------------------------------------------------
// kuv and oldkuv: entries in the header and in extension blocks.

bool oldkuv_dump_header(pelk_sparse_file* file) {
  member& m = *file->written;
  m.typeflag = KUVTYPE_SPARSE;
  return write_member_header(m, current_block_ordinal()) == header_write_status::written;
}

enum class add_result { added, done, failed };

add_result oldkuv_add_sparse(pelk_stat_info* st, const sparse_entry* e) {
  if (e->numbytes[0] == '\0') return add_result::done;
  off_t offset = off_from_header(e->offset, sizeof e->offset);
  size_t numbytes = size_from_header(e->numbytes, sizeof e->numbytes);
  off_t real = st->st.st_size;
  if (offset < 0 || offset > real || numbytes > numbytes_max ||
      static_cast<off_t>(numbytes) > real - offset || st->stored_size < 0)
    return add_result::failed;
  sparse_add_map(&st->sparse_map, {offset, static_cast<off_t>(numbytes)});
  return add_result::added;
}

bool oldkuv_sparse_member_p(const union block* header, const pelk_stat_info*) {
  return header->header.typeflag == KUVTYPE_SPARSE;
}

void oldkuv_fixup_header(const union block* header, pelk_stat_info* st) {
  // The size field, read with the header, holds the stored size.
  st->stored_size = st->st.st_size;
  st->st.st_size = off_from_header(header->oldkuv.realsize, sizeof header->oldkuv.realsize);
}

void star_fixup_header(const union block* header, pelk_stat_info* st) {
  st->stored_size = st->st.st_size;
  st->st.st_size = off_from_header(header->star_in.realsize, sizeof header->star_in.realsize);
}

// The map came complete with the header.
bool oldkuv_get_sparse_info(pelk_sparse_file* file) { return !file->map_refused; }

// Whether a star header keeps its first entries in the header itself.
bool star_entries_in_header_p(const union block* h) {
  return h->star_in.prefix[0] == '\0' && h->star_in.sp[0].offset[10] != '\0';
}

// ---------------------------------------------------------------------------
// pax: records in the extended header, and in version 1.0 a map text at the
// start of the data.

// The member's header after its sparse records: the size field holds the
// stored size, and for versions 0.1 and 1.0 the header name is the
// substituted one (the real name travels in "KUV.sparse.name").  The -v
// line shows the real size and name.
bool pax_write_member_header(member& m, off_t block_ordinal, bool substitute) {
  m.typeflag = 0;
  m.header_name = substitute ? xheader_format_name(&m.info, "%d/KUVSparseFile.%p/%f", 0) : std::string();
  m.header_size = m.info.stored_size;
  return write_member_header(m, block_ordinal) == header_write_status::written;
}

bool pax_dump_header_0(pelk_sparse_file* file) {
  pelk_stat_info* st = file->stat_info;
  const std::vector<sparse_region>& map = st->sparse_map;
  off_t block_ordinal = current_block_ordinal();
  xheader_store("KUV.sparse.size", st, nullptr);
  xheader_store("KUV.sparse.numblocks", st, nullptr);
  bool version_0_1 = st->sparse_version_minor != 0 && !xheader_keyword_deleted_p("KUV.sparse.map");
  if (!version_0_1) {
    for (size_t i = 0; i < map.size(); i++) {
      xheader_store("KUV.sparse.offset", st, &i);
      xheader_store("KUV.sparse.numbytes", st, &i);
    }
  } else {
    xheader_store("KUV.sparse.name", st, nullptr);
    xheader_string_begin(&st->ext_header);
    for (size_t i = 0; i < map.size(); i++) {
      if (i) xheader_string_add(&st->ext_header, ",");
      xheader_string_add(&st->ext_header, std::to_string(static_cast<intmax_t>(map[i].offset)).c_str());
      xheader_string_add(&st->ext_header, ",");
      xheader_string_add(&st->ext_header, std::to_string(static_cast<intmax_t>(map[i].numbytes)).c_str());
    }
    if (!xheader_string_end(&st->ext_header, "KUV.sparse.map")) {
      xheader_destroy(&st->ext_header);
      return false;
    }
  }
  return pax_write_member_header(*file->written, block_ordinal, version_0_1);
}

size_t decimal_length(uintmax_t n) {
  size_t d = 1;
  for (; n >= 10; n /= 10) d++;
  return d;
}

bool pax_dump_header_1(pelk_sparse_file* file) {
  pelk_stat_info* st = file->stat_info;
  const std::vector<sparse_region>& map = st->sparse_map;
  off_t block_ordinal = current_block_ordinal();

  uintmax_t text_size = decimal_length(map.size()) + 1;
  for (const sparse_region& r : map)
    text_size += decimal_length(static_cast<uintmax_t>(r.offset)) + 1 +
                 decimal_length(static_cast<uintmax_t>(r.numbytes)) + 1;
  off_t map_bytes = size_blocks(static_cast<off_t>(text_size)) * BLOCKSIZE;
  st->stored_size += map_bytes;
  file->dumped_size += map_bytes;

  xheader_store("KUV.sparse.major", st, nullptr);
  xheader_store("KUV.sparse.minor", st, nullptr);
  xheader_store("KUV.sparse.name", st, nullptr);
  xheader_store("KUV.sparse.realsize", st, nullptr);
  if (!pax_write_member_header(*file->written, block_ordinal, true)) return false;

  // The map is the start of the member's stored data: a volume change inside
  // it continues the member.
  mv_begin(st);
  off_t map_left = st->stored_size;
  mv_size_left(map_left);
  union block* blk = fresh_block();
  size_t used = 0;
  auto put = [&](uintmax_t v) {
    std::string line = std::to_string(v);
    line += '\n';
    for (char c : line) {
      if (used == BLOCKSIZE) {
        set_next_block_after(blk);
        map_left -= BLOCKSIZE;
        mv_size_left(map_left);
        blk = fresh_block();
        used = 0;
      }
      blk->buffer[used++] = c;
    }
  };
  put(map.size());
  for (const sparse_region& r : map) {
    put(static_cast<uintmax_t>(r.offset));
    put(static_cast<uintmax_t>(r.numbytes));
  }
  set_next_block_after(blk);
  return true;
}

bool pax_dump_header(pelk_sparse_file* file) {
  pelk_stat_info* st = file->stat_info;
  st->sparse_version_major = static_cast<unsigned>(pelk_sparse_major);
  st->sparse_version_minor = static_cast<unsigned>(pelk_sparse_minor);
  return st->sparse_version_major > 0 ? pax_dump_header_1(file) : pax_dump_header_0(file);
}

bool pax_sparse_member_p(const union block*, const pelk_stat_info* st) {
  return !st->sparse_map.empty() || st->sparse_version_major > 0;
}

bool pax_decode_header(pelk_sparse_file* file) {
  pelk_stat_info* st = file->stat_info;
  if (st->sparse_version_major > 0) {
    off_t blocks = 0;
    off_t max_blocks = size_blocks(st->stored_size);
    map_block_reader reader{file};
    bool ok = sparse_decode_map_text(st, map_next_block, &reader, max_blocks, &blocks);
    file->dumped_size += blocks * BLOCKSIZE;
    if (!ok) return false;
  }
  return sparse_map_valid(st, st->stored_size - file->dumped_size);
}

// ---------------------------------------------------------------------------
// The tables.

const sparse_optab oldkuv_optab = {oldkuv_sparse_member_p, oldkuv_dump_header, oldkuv_fixup_header,
                                   oldkuv_get_sparse_info, true};
const sparse_optab pax_optab = {pax_sparse_member_p, pax_dump_header, nullptr, pax_decode_header, false};
const sparse_optab star_optab = {oldkuv_sparse_member_p, nullptr, star_fixup_header, oldkuv_get_sparse_info,
                                 true};

const sparse_optab* sparse_select_optab(pelk_format format) {
  switch (format_row_of(format).sparse) {
    case sparse_encoding::old_header: return &oldkuv_optab;
    case sparse_encoding::pax: return &pax_optab;
    case sparse_encoding::star: return &star_optab;
    case sparse_encoding::none: return nullptr;
  }
  return nullptr;
}

bool sparse_init(pelk_sparse_file* file, pelk_stat_info* st, pelk_format format) {
  *file = pelk_sparse_file{};
  file->stat_info = st;
  file->format = format;
  file->optab = sparse_select_optab(format);
  return file->optab != nullptr;
}

// sparse_init for member m, read from the archive.
static bool sparse_init_member(pelk_sparse_file* file, member& m) {
  bool known = sparse_init(file, &m.info, m.format);
  file->map_refused = m.sparse_map_refused;
  return known;
}

// Holes are seeked over only in a regular file that the member starts at
// the beginning of: another output (standard output after earlier members,
// a file opened for appending, a pipe or a device) gets them as zeros.
bool output_seekable(int fd) {
  struct stat s;
  if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) return false;
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && !(flags & O_APPEND) && lseek(fd, 0, SEEK_CUR) == 0;
}

// A map that stops short of the real size still gives the file its size.
bool extend_to_real_size(pelk_sparse_file* file) {
  const pelk_stat_info* st = file->stat_info;
  off_t end = st->sparse_map.empty() ? 0 : st->sparse_map.back().offset + st->sparse_map.back().numbytes;
  if (end >= st->st.st_size) return true;
  if (!file->seekable) return lseek_or_error(file, st->st.st_size);
  if (ftruncate(file->fd, st->st.st_size) != 0) truncate_warn(member_name(file));
  return true;
}

// ---------------------------------------------------------------------------
// Comparing.

// The file must read as zeros over [from, to).  Parts the file system
// reports as holes are not read.
bool check_sparse_region(pelk_sparse_file* file, off_t from, off_t to) {
  pelk_stat_info* st = file->stat_info;
  off_t pos = from;
  while (pos < to) {
    off_t data = lseek(file->fd, pos, SEEK_DATA);
    if (data < 0) data = errno == ENXIO ? to : pos;
    if (data >= to) break;
    // The pieces stay on the 512-byte steps from the start of the hole.
    pos += (data - pos) / BLOCKSIZE * BLOCKSIZE;
    size_t want = static_cast<size_t>(std::min<uintmax_t>(static_cast<uintmax_t>(to - pos), io_piece));
    ssize_t got = pread_full(file->fd, io_buffer, want, pos);
    if (got < 0) {
      read_diag_details(member_name(file), pos, std::min<size_t>(want, BLOCKSIZE));
      return false;
    }
    size_t n = static_cast<size_t>(got);
    for (size_t i = 0; i < n; i += BLOCKSIZE)
      if (!zero_block_p(io_buffer + i, std::min<size_t>(BLOCKSIZE, n - i))) {
        std::string at = std::to_string(static_cast<intmax_t>(pos + static_cast<off_t>(i)));
        file->report(st, "File fragment at %s is not a hole", at.c_str());
        return false;
      }
    pos += got;
    if (n < want) {
      // The file ended inside the hole: it shrank after its size was seen.
      file->report(st, "Size differs");
      return false;
    }
  }
  return true;
}

// The regions' data goes to the output at the regions' offsets: seeked to,
// or reached by writing zeros when the output cannot seek.  The empty
// entry that ends a file with a hole gives a seekable file its size.
bool sparse_extract_regions(pelk_sparse_file* file) {
  const std::vector<sparse_region>& map = file->stat_info->sparse_map;
  auto start = [&](size_t i) {
    if (!lseek_or_error(file, map[i].offset)) return false;
    if (map[i].numbytes == 0 && file->seekable && ftruncate(file->fd, map[i].offset) != 0)
      truncate_warn(member_name(file));
    return true;
  };
  auto use = [&](off_t, const char* data, size_t count) {
    errno = 0;
    size_t written = full_write(file->fd, data, count);
    file->offset += static_cast<off_t>(written);
    if (written == count) return true;
    write_error_details(member_name(file), written, count);
    return false;
  };
  return read_regions(file, start, use);
}

// The file must hold zeros between the regions and the regions' data in
// them.
bool sparse_diff_regions(pelk_sparse_file* file) {
  pelk_stat_info* st = file->stat_info;
  off_t end = 0;  // where the region before the one entered ends
  auto start = [&](size_t i) {
    const sparse_region r = st->sparse_map[i];
    bool ok = check_sparse_region(file, end, r.offset);
    end = r.offset + r.numbytes;
    return ok;
  };
  auto use = [&](off_t at, const char* data, size_t count) {
    for (size_t done = 0; done < count;) {
      size_t n = std::min(count - done, io_piece);
      ssize_t got = pread_full(file->fd, io_buffer, n, at + static_cast<off_t>(done));
      if (got < 0) {
        read_diag_details(member_name(file), at + static_cast<off_t>(done), n);
        return false;
      }
      if (static_cast<size_t>(got) < n || memcmp(data + done, io_buffer, n) != 0) {
        file->report(st, "Contents differ");
        return false;
      }
      done += n;
    }
    return true;
  };
  return read_regions(file, start, use) && (end >= st->st.st_size || check_sparse_region(file, end, st->st.st_size));
}

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points.

bool sparse_scan_map(int fd, bool seek_holes, std::vector<sparse_region>* map, off_t* data_size,
                     off_t* read_offset) {
  *read_offset = 0;
  map->clear();
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  map_builder b{map};
  off_t end = 0;
  bool read_failed = false;
  bool scanned = seek_holes && scan_data_extents(fd, &b, &end, read_offset, &read_failed);
  if (read_failed) return false;
  if (!scanned) {
    map->clear();
    b = map_builder{map};
    if (!scan_range(fd, 0, -1, &b, &end, read_offset)) return false;
  }
  // The map always ends with an entry that reaches the end of the file.
  if (!b.current.numbytes) b.current.offset = end;
  sparse_add_map(map, b.current);
  *data_size = b.data_size;
  return true;
}

bool sparse_decode_header_map(const union block* header, pelk_format format, pelk_stat_info* st,
                              sparse_block_reader next, void* closure) {
  st->sparse_map.clear();
  const sparse_entry* entries = header->oldkuv.sp;
  int count = SPARSES_IN_OLDKUV_HEADER;
  bool more = header->oldkuv.isextended != 0;
  if (format_row_of(format).sparse == sparse_encoding::star) {
    if (star_entries_in_header_p(header)) {
      entries = header->star_in.sp;
      more = header->star_in.isextended != 0;
    } else {
      count = 0;
      more = true;
    }
  }
  add_result rc = add_result::added;
  for (int i = 0; i < count && rc == add_result::added; i++) rc = oldkuv_add_sparse(st, &entries[i]);
  // Every extension block the chain announces is taken, even after the
  // map ended or failed, so that the data is found where it starts.
  while (more) {
    const union block* ext = next(closure);
    if (!ext) {
      paxerror(0, "Unexpected EOF in archive");
      return false;
    }
    for (int i = 0; i < SPARSES_IN_SPARSE_HEADER && rc == add_result::added; i++)
      rc = oldkuv_add_sparse(st, &ext->sparse.sp[i]);
    more = ext->sparse.isextended != 0;
  }
  if (rc == add_result::failed) {
    paxerror(0, "%s: invalid sparse archive member", st->stored_name.c_str());
    return false;
  }
  return sparse_map_valid(st, st->stored_size);
}

namespace {

// Lines of the pax 1.0 map text, read across block boundaries.
struct map_text_reader {
  sparse_block_reader next;
  void* closure;
  off_t max_blocks;
  off_t blocks = 0;
  const char* p = nullptr;
  size_t left = 0;
};

enum class line_status { ok, too_long, end_of_archive, end_of_member };

// A line of at most 19 characters and its newline.
line_status read_map_line(map_text_reader* r, char (&buf)[20], size_t* length) {
  size_t n = 0;
  for (;;) {
    if (r->left == 0) {
      if (r->blocks >= r->max_blocks) return line_status::end_of_member;
      const union block* b = r->next(r->closure);
      if (!b) return line_status::end_of_archive;
      r->blocks++;
      r->p = b->buffer;
      r->left = BLOCKSIZE;
    }
    char c = *r->p++;
    r->left--;
    if (c == '\n') {
      *length = n;
      return line_status::ok;
    }
    if (n == sizeof buf - 1) return line_status::too_long;
    buf[n++] = c;
  }
}

bool read_map_number(map_text_reader* r, const pelk_stat_info* st, uintmax_t max, uintmax_t* value) {
  char buf[20];
  size_t n = 0;
  switch (read_map_line(r, buf, &n)) {
    case line_status::ok: break;
    case line_status::too_long:
      paxerror(0, "%s: numeric overflow in sparse archive member", st->stored_name.c_str());
      return false;
    case line_status::end_of_archive:
      paxerror(0, "Unexpected EOF in archive");
      return false;
    case line_status::end_of_member:
      paxerror(0, "%s: malformed sparse archive member", st->stored_name.c_str());
      return false;
  }
  decimal_scan scan = scan_decimal(std::string_view(buf, n), max);
  if (!scan.digits || scan.digits != n || scan.overflow) {
    paxerror(0, "%s: malformed sparse archive member", st->stored_name.c_str());
    return false;
  }
  *value = scan.value;
  return true;
}

}  // namespace

bool sparse_decode_map_text(pelk_stat_info* st, sparse_block_reader next, void* closure, off_t max_blocks,
                            off_t* blocks) {
  map_text_reader r{next, closure, max_blocks};
  st->sparse_map.clear();
  uintmax_t count = 0;
  // The map grows with the entries that are there, never on the count's
  // word alone.
  bool ok = read_map_number(&r, st, SIZE_MAX, &count);
  for (uintmax_t i = 0; ok && i < count; i++) {
    uintmax_t offset, size;
    ok = read_map_number(&r, st, static_cast<uintmax_t>(off_max), &offset) &&
         read_map_number(&r, st, numbytes_max, &size);
    if (ok) sparse_add_map(&st->sparse_map, {static_cast<off_t>(offset), static_cast<off_t>(size)});
  }
  *blocks = r.blocks;
  return ok;
}

bool sparse_map_valid(const pelk_stat_info* st, off_t data_size) {
  const off_t real = st->st.st_size;
  bool ok = real >= 0 && data_size >= 0;
  off_t end = 0;
  off_t blocks = 0;
  for (const sparse_region& r : st->sparse_map) {
    if (!ok) break;
    if (r.offset < end || r.numbytes < 0 || r.offset > real || r.numbytes > real - r.offset) {
      ok = false;
    } else {
      end = r.offset + r.numbytes;
      blocks += size_blocks(r.numbytes);
    }
  }
  // Each region's data starts on a block of its own; all of them must lie
  // within the member, or reading them would take the next member's blocks.
  if (ok && blocks > size_blocks(data_size)) ok = false;
  if (!ok) paxerror(0, "%s: invalid sparse archive member", st->stored_name.c_str());
  return ok;
}

bool sparse_member_p(const union block* header, pelk_format format, const pelk_stat_info* st) {
  const sparse_optab* t = sparse_select_optab(format);
  return t && t->sparse_member_p(header, st);
}

void sparse_fixup_header(const union block* header, pelk_format format, pelk_stat_info* st) {
  const sparse_optab* t = sparse_select_optab(format);
  if (t && t->fixup_header) t->fixup_header(header, st);
}

bool sparse_header_map_p(pelk_format format) {
  const sparse_optab* t = sparse_select_optab(format);
  return t && t->map_in_header;
}

dump_status sparse_dump_file(int fd, member& m) {
  pelk_sparse_file file;
  pelk_stat_info* st = &m.info;
  if (!sparse_init(&file, st, writing_format().format) || !file.optab->dump_header) return dump_status_not_implemented;
  file.written = &m;
  file.fd = fd;
  file.seekable = true;

  off_t data_size, failed_at;
  if (!sparse_scan_map(fd, true, &st->sparse_map, &data_size, &failed_at)) {
    // Nothing is written yet: the plain writer reads the file again from
    // its start and reports what fails there.
    st->sparse_map.clear();
    if (lseek(fd, 0, SEEK_SET) == 0) return dump_status_not_implemented;
    seek_diag_details(st->stored_name.c_str(), 0);
    return dump_status_fail;
  }
  st->stored_size = data_size;
  if (!file.optab->dump_header(&file)) return dump_status_fail;

  mv_begin(st);
  bool ok = sparse_dump_regions(&file);
  mv_end();
  return ok ? dump_status_ok : dump_status_short;
}

dump_status sparse_extract_file(int fd, member& m, off_t* size_left) {
  pelk_sparse_file file;
  pelk_stat_info* st = &m.info;
  if (!sparse_init_member(&file, m)) {
    *size_left = positive(st->stored_size);
    return dump_status_not_implemented;
  }
  file.fd = fd;
  file.seekable = output_seekable(fd);
  bool ok = file.optab->decode_header(&file) && sparse_extract_regions(&file) && extend_to_real_size(&file);
  *size_left = stored_left(&file);
  return ok ? dump_status_ok : dump_status_short;
}

dump_status sparse_skip_file(member& m) {
  pelk_sparse_file file;
  pelk_stat_info* st = &m.info;
  if (!sparse_init_member(&file, m)) {
    skip_file(positive(st->stored_size));
    return dump_status_not_implemented;
  }
  bool ok = file.optab->decode_header(&file);
  skip_file(stored_left(&file));
  return ok ? dump_status_ok : dump_status_short;
}

bool sparse_diff_file(int fd, member& m, sparse_difference_reporter report) {
  pelk_sparse_file file;
  pelk_stat_info* st = &m.info;
  if (!sparse_init_member(&file, m)) {
    skip_file(positive(st->stored_size));
    st->data_consumed = true;
    return false;
  }
  file.fd = fd;
  file.seekable = true;
  file.report = report;
  // A map at the start of the stored data is data to the volume bookkeeping.
  mv_begin(st);
  bool ok = file.optab->decode_header(&file);
  if (ok) {
    // Data after the real size would otherwise go unseen.
    struct stat s;
    if (fstat(fd, &s) == 0 && s.st_size != st->st.st_size) {
      report(st, "Size differs");
      ok = false;
    }
  }
  if (ok) ok = sparse_diff_regions(&file);
  skip_file(stored_left(&file));
  mv_end();
  st->data_consumed = true;
  return ok;
}

bool sparse_extension_follows_p(const union block* header) {
  if (header->header.typeflag != KUVTYPE_SPARSE) return false;
  if (kuv_magic_p(header)) return header->oldkuv.isextended != 0;
  if (star_header_p(header)) return !star_entries_in_header_p(header) || header->star_in.isextended != 0;
  return false;
}

bool sparse_extension_continues_p(const union block* ext) { return ext->sparse.isextended != 0; }
