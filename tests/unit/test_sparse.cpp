// Sparse maps: the scan of files with holes (with and without hole seeking),
// the decoders of the sparse header with its extension blocks and of the
// map text, and the checks that refuse hostile maps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "header_block.h"
#include "paxerror.h"
#include "sparse.h"

namespace {

using map_t = std::vector<std::pair<off_t, off_t>>;

map_t as_pairs(const std::vector<sparse_region>& map) {
  map_t out;
  for (const sparse_region& r : map) out.emplace_back(r.offset, r.numbytes);
  return out;
}

// A scratch file: size bytes of hole with the given pieces written in.
class ScratchFile {
 public:
  ScratchFile(off_t size, const std::vector<std::pair<off_t, std::string>>& pieces) {
    char tmpl[] = "/tmp/pelk-sparse-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, size), 0);
    for (const auto& [offset, data] : pieces)
      EXPECT_EQ(pwrite(fd_, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
  }
  ~ScratchFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

struct ScanCase {
  const char* what;
  off_t size;
  std::vector<std::pair<off_t, std::string>> pieces;
  map_t map;
  off_t data_size;
};

std::string text(size_t n, char c) { return std::string(n, c); }

const off_t MiB = 1024 * 1024;

// Written zeros are data to the file system but not to the map; a run of
// zeros that is not a whole aligned block stays inside its region.
const ScanCase scan_cases[] = {
    {"empty", 0, {}, {{0, 0}}, 0},
    {"one hole", MiB, {}, {{MiB, 0}}, 0},
    {"data at both ends of holes", 2 * MiB, {{0, text(4096, 'a')}, {MiB, text(4096, 'b')}},
     {{0, 4096}, {MiB, 4096}, {2 * MiB, 0}}, 8192},
    {"data at the end", MiB + 700, {{MiB, text(700, 'e')}}, {{MiB, 700}}, 700},
    {"odd size, zero tail", 1000, {{0, text(512, 'a')}}, {{0, 512}, {1000, 0}}, 512},
    {"odd size, data tail", 1000, {{600, "x"}}, {{512, 488}}, 488},
    {"zero blocks inside one extent", 8192,
     {{0, text(512, 'a') + text(1024, '\0') + text(512, 'b') + text(3584, '\0') + text(512, 'c')}},
     {{0, 512}, {1536, 512}, {5632, 512}, {8192, 0}}, 1536},
    {"short zero run stays in the region", 4096, {{0, text(100, 'a') + text(600, '\0') + "b"}},
     {{0, 1024}, {4096, 0}}, 1024},
    {"data straddling a block edge", 3 * MiB, {{MiB - 10, text(20, 'z')}},
     {{MiB - 512, 1024}, {3 * MiB, 0}}, 1024},
};

TEST(SparseScan, MapsAreTheSameWithAndWithoutHoleSeeking) {
  for (const ScanCase& c : scan_cases) {
    SCOPED_TRACE(c.what);
    ScratchFile f(c.size, c.pieces);
    for (bool seek_holes : {true, false}) {
      SCOPED_TRACE(seek_holes ? "seeking holes" : "reading everything");
      std::vector<sparse_region> map;
      off_t data_size = -1, failed = -1;
      ASSERT_TRUE(sparse_scan_map(f.fd(), seek_holes, &map, &data_size, &failed));
      EXPECT_EQ(as_pairs(map), c.map);
      EXPECT_EQ(data_size, c.data_size);
    }
  }
}

// Many extents, each holding zero blocks of its own, and more than one
// read piece of data: the map must not depend on how the file is read.
TEST(SparseScan, ManyExtentsWithZeroBlocksGiveTheBlockByBlockMap) {
  std::vector<std::pair<off_t, std::string>> pieces;
  std::string chunk = text(3000, 'd') + text(2048, '\0') + text(1000, 'e');
  for (int i = 0; i < 40; i++) pieces.emplace_back(static_cast<off_t>(i) * 256 * 1024 + i * 512, chunk);
  pieces.emplace_back(20 * MiB, text(400 * 1024, 'f'));
  ScratchFile f(32 * MiB + 333, pieces);
  std::vector<sparse_region> seeking, reading;
  off_t seeking_size, reading_size, failed;
  ASSERT_TRUE(sparse_scan_map(f.fd(), true, &seeking, &seeking_size, &failed));
  ASSERT_TRUE(sparse_scan_map(f.fd(), false, &reading, &reading_size, &failed));
  EXPECT_EQ(as_pairs(seeking), as_pairs(reading));
  EXPECT_EQ(seeking_size, reading_size);
  EXPECT_EQ(seeking.size(), 40u * 2 + 2);
}

TEST(SparseScan, UnreadableDescriptorFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<sparse_region> map;
  off_t data_size, failed;
  EXPECT_FALSE(sparse_scan_map(fds[0], true, &map, &data_size, &failed));
  close(fds[0]);
  close(fds[1]);
}

// ---------------------------------------------------------------------------
// SparseDecoders.

// Blocks handed out from memory, as the record buffer would.
struct BlockSource {
  std::vector<union block> blocks;
  size_t next = 0;
  static const union block* take(void* closure) {
    auto* s = static_cast<BlockSource*>(closure);
    return s->next < s->blocks.size() ? &s->blocks[s->next++] : nullptr;
  }
};

void octal_field(char* field, size_t size, uintmax_t v) { snprintf(field, size, "%0*jo", int(size - 1), v); }

void entry(sparse_entry* e, off_t offset, off_t numbytes) {
  octal_field(e->offset, sizeof e->offset, static_cast<uintmax_t>(offset));
  octal_field(e->numbytes, sizeof e->numbytes, static_cast<uintmax_t>(numbytes));
}

// A kuv sparse header with map, followed by its extension blocks.
struct OldMember {
  union block header{};
  BlockSource ext;
};

OldMember kuv_member(const map_t& map) {
  OldMember m;
  m.header.header.typeflag = 'S';
  memcpy(m.header.header.magic, "ustar ", 6);
  memcpy(m.header.header.version, " ", 2);
  size_t i = 0;
  for (; i < map.size() && i < 4; i++) entry(&m.header.oldkuv.sp[i], map[i].first, map[i].second);
  m.header.oldkuv.isextended = i < map.size();
  while (i < map.size()) {
    union block b{};
    for (int k = 0; k < 21 && i < map.size(); k++, i++) entry(&b.sparse.sp[k], map[i].first, map[i].second);
    b.sparse.isextended = i < map.size();
    m.ext.blocks.push_back(b);
  }
  return m;
}

map_t numbered_map(size_t n) {
  map_t map;
  for (size_t i = 0; i < n; i++) map.emplace_back(static_cast<off_t>(i) * 4096, 512);
  map.emplace_back(static_cast<off_t>(n) * 4096, 0);
  return map;
}

pelk_stat_info sparse_record(off_t real, off_t stored) {
  pelk_stat_info st;
  st.stored_name = "m";
  st.st.st_size = real;
  st.stored_size = stored;
  return st;
}

class SparseDecoders : public ::testing::Test {
 protected:
  void SetUp() override { saved_status_ = exit_status; }
  void TearDown() override { exit_status = saved_status_; }
  int saved_status_ = 0;
};

TEST_F(SparseDecoders, HeaderEntriesAndExtensionBlocks) {
  // n data regions and the closing entry: 3 entries fit the header, 5 and
  // 25 need one extension block, 26 two.
  for (size_t n : {2u, 4u, 24u, 25u, 60u}) {
    SCOPED_TRACE(n);
    map_t map = numbered_map(n);
    OldMember m = kuv_member(map);
    pelk_stat_info st = sparse_record(static_cast<off_t>(n) * 4096, static_cast<off_t>(n) * 512);
    ASSERT_TRUE(sparse_decode_header_map(&m.header, KUV_FORMAT, &st, BlockSource::take, &m.ext));
    EXPECT_EQ(as_pairs(st.sparse_map), map);
    EXPECT_EQ(m.ext.next, m.ext.blocks.size());
    EXPECT_EQ(sparse_extension_follows_p(&m.header), !m.ext.blocks.empty());
  }
}

TEST_F(SparseDecoders, StarLayouts) {
  map_t map = numbered_map(6);
  pelk_stat_info st = sparse_record(6 * 4096, 6 * 512);
  // Entries in the header: the prefix area starts with NUL and byte 10 of
  // the first offset is set.
  union block h{};
  h.header.typeflag = 'S';
  for (int i = 0; i < 4; i++) entry(&h.star_in.sp[i], map[i].first, map[i].second);
  h.star_in.isextended = 1;
  BlockSource ext;
  union block b{};
  for (size_t i = 4; i < map.size(); i++) entry(&b.sparse.sp[i - 4], map[i].first, map[i].second);
  ext.blocks.push_back(b);
  ASSERT_TRUE(sparse_decode_header_map(&h, STAR_FORMAT, &st, BlockSource::take, &ext));
  EXPECT_EQ(as_pairs(st.sparse_map), map);

  // Otherwise every entry is in extension blocks.
  union block bare{};
  bare.header.typeflag = 'S';
  bare.star_in.prefix[0] = 'p';
  BlockSource all;
  union block e{};
  for (size_t i = 0; i < map.size(); i++) entry(&e.sparse.sp[i], map[i].first, map[i].second);
  all.blocks.push_back(e);
  ASSERT_TRUE(sparse_decode_header_map(&bare, STAR_FORMAT, &st, BlockSource::take, &all));
  EXPECT_EQ(as_pairs(st.sparse_map), map);
}

// Hostile maps of the sparse header: each is refused, and the extension
// blocks it announces are still taken so that the data is found.
TEST_F(SparseDecoders, HostileHeaderMapsAreRefused) {
  struct Case {
    const char* what;
    map_t map;
    off_t real, stored;
  };
  const Case cases[] = {
      {"past the real size", {{0, 512}, {4096, 512}}, 4096, 1024},
      {"offset past the real size", {{8192, 0}}, 4096, 0},
      {"overlapping", {{0, 1024}, {512, 512}, {8192, 0}}, 8192, 1536},
      {"going backwards", {{4096, 512}, {0, 512}, {8192, 0}}, 8192, 1024},
      {"more data than stored", {{0, 4096}, {8192, 0}}, 8192, 1024},
      {"regions sharing a block", {{0, 100}, {1024, 100}, {8192, 0}}, 8192, 200},
      {"negative stored size", {{0, 0}}, 0, -1},
      {"bad entry before extension blocks", numbered_map(30), 4096, 30 * 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OldMember m = kuv_member(c.map);
    pelk_stat_info st = sparse_record(c.real, c.stored);
    EXPECT_FALSE(sparse_decode_header_map(&m.header, KUV_FORMAT, &st, BlockSource::take, &m.ext));
    EXPECT_EQ(m.ext.next, m.ext.blocks.size());
    EXPECT_EQ(exit_status, 2);
  }

  // Fields that are not numbers, or negative in base-256.
  OldMember m = kuv_member({{0, 512}, {8192, 0}});
  memcpy(m.header.oldkuv.sp[0].offset, "12x45", 5);
  pelk_stat_info st = sparse_record(8192, 512);
  EXPECT_FALSE(sparse_decode_header_map(&m.header, KUV_FORMAT, &st, BlockSource::take, &m.ext));
  m = kuv_member({{0, 512}, {8192, 0}});
  memset(m.header.oldkuv.sp[0].offset, 0xff, 12);
  EXPECT_FALSE(sparse_decode_header_map(&m.header, KUV_FORMAT, &st, BlockSource::take, &m.ext));

  // An extension chain that never ends runs into the end of the archive.
  m = kuv_member(numbered_map(10));
  m.ext.blocks.back().sparse.isextended = 1;
  st = sparse_record(10 * 4096, 10 * 512);
  EXPECT_FALSE(sparse_decode_header_map(&m.header, KUV_FORMAT, &st, BlockSource::take, &m.ext));
}

// The map text of version 1.0, laid into blocks.
BlockSource text_blocks(const std::string& t) {
  BlockSource s;
  for (size_t i = 0; i < t.size(); i += BLOCKSIZE) {
    union block b{};
    memcpy(b.buffer, t.data() + i, std::min<size_t>(BLOCKSIZE, t.size() - i));
    s.blocks.push_back(b);
  }
  return s;
}

TEST_F(SparseDecoders, MapTextAcrossBlocks) {
  // Enough entries that numbers are cut at block boundaries.
  std::string t = "200\n";
  map_t map;
  for (int i = 0; i < 200; i++) {
    map.emplace_back(static_cast<off_t>(i) * 1000000007, 512);
    t += std::to_string(map.back().first) + "\n512\n";
  }
  BlockSource s = text_blocks(t);
  pelk_stat_info st = sparse_record(300000000000, 200 * 512 + 8192);
  off_t blocks = 0;
  ASSERT_TRUE(sparse_decode_map_text(&st, BlockSource::take, &s, 16, &blocks));
  EXPECT_EQ(as_pairs(st.sparse_map), map);
  EXPECT_EQ(blocks, static_cast<off_t>(s.blocks.size()));
  EXPECT_GT(blocks, 1);
}

// A count line and n entries (0, 0).
std::string repeated_pairs(const std::string& count, int n) {
  std::string t = count;
  for (int i = 0; i < n; i++) t += "0\n0\n";
  return t;
}

TEST_F(SparseDecoders, HostileMapTexts) {
  struct Case {
    const char* what;
    std::string text;
    off_t max_blocks;
  };
  const Case cases[] = {
      {"20 digits", "1\n12345678901234567890\n5\n", 4},
      {"not a number", "1\n12a\n5\n", 4},
      {"empty line", "1\n\n5\n", 4},
      {"negative", "1\n-5\n5\n", 4},
      {"offset out of range", "1\n9999999999999999999\n5\n", 4},
      {"count past the entries", "3\n0\n512\n", 4},
      {"forged huge count", "18446744073709551615\n0\n512\n", 4},
      {"count out of range", "18446744073709551616\n", 4},
      {"text past the member", repeated_pairs("100000\n", 400), 2},
      {"text past the archive", repeated_pairs("99999\n", 254) + "0\n", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockSource s = text_blocks(c.text);
    pelk_stat_info st = sparse_record(1 << 20, 1 << 20);
    off_t blocks = 0;
    EXPECT_FALSE(sparse_decode_map_text(&st, BlockSource::take, &s, c.max_blocks, &blocks));
    EXPECT_LE(blocks, c.max_blocks);
    // Nothing is reserved on the count's word.
    EXPECT_LE(st.sparse_map.capacity(), std::max<size_t>(16, 2 * st.sparse_map.size()));
    EXPECT_EQ(exit_status, 2);
  }
}

TEST_F(SparseDecoders, ValidMapsPass) {
  pelk_stat_info st = sparse_record(2 * MiB, 8192);
  st.sparse_map = {{0, 4096}, {MiB, 4096}, {2 * MiB, 0}};
  EXPECT_TRUE(sparse_map_valid(&st, 8192));
  // The last region may end inside its block.
  st = sparse_record(5000, 1000);
  st.sparse_map = {{0, 512}, {4096, 488}, {5000, 0}};
  EXPECT_TRUE(sparse_map_valid(&st, 1000));
  EXPECT_EQ(exit_status, saved_status_);
}

}  // namespace
