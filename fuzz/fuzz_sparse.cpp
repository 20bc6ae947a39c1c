// Feeds arbitrary bytes to the sparse map decoders, with blocks handed out
// from memory as the record buffer would hand them out.  The first byte
// chooses the decoder: the kuv sparse header with its extension blocks,
// the star sparse header, or the map text of pax version 1.0 (whose second
// byte limits the blocks the member holds).  The rest is the header block
// and the blocks after it.  Every decoded map then goes through the checks
// that extraction relies on.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_sparse CORPUS_DIR build/fuzz/fuzz/seeds/fuzz_sparse
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common.h"
#include "header_block.h"
#include "header_fields.h"
#include "paxerror.h"
#include "sparse.h"

namespace {

struct memory_blocks {
  std::vector<union block> blocks;
  size_t next = 0;
  static const union block* take(void* closure) {
    auto* m = static_cast<memory_blocks*>(closure);
    return m->next < m->blocks.size() ? &m->blocks[m->next++] : nullptr;
  }
};

memory_blocks split(const uint8_t* data, size_t size) {
  memory_blocks m;
  for (size_t i = 0; i < size; i += BLOCKSIZE) {
    union block b;
    memset(b.buffer, 0, BLOCKSIZE);
    memcpy(b.buffer, data + i, size - i < BLOCKSIZE ? size - i : BLOCKSIZE);
    m.blocks.push_back(b);
  }
  return m;
}

// The checks a map that decoded must pass: what extraction relies on.
void check_map(const pelk_stat_info& st, off_t data_size) {
  if (!sparse_map_valid(&st, data_size)) return;
  off_t end = 0, blocks = 0;
  for (const sparse_region& r : st.sparse_map) {
    if (r.offset < end || r.numbytes < 0 || r.offset + r.numbytes > st.st.st_size) abort();
    end = r.offset + r.numbytes;
    blocks += size_blocks(r.numbytes);
  }
  if (blocks > size_blocks(data_size)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Diagnostics would only slow the fuzzer down; the sanitizers keep
  // descriptor 2.
#ifdef __GLIBC__
  if (FILE* quiet = fopen("/dev/null", "w")) stderr = quiet;
#endif
  base64_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  exit_status = 0;
  uint8_t mode = data[0] % 3;
  pelk_stat_info st;
  st.stored_name = "fuzz";
  if (mode < 2) {
    memory_blocks m = split(data + 1, size - 1);
    if (m.blocks.empty()) return 0;
    union block header = m.blocks[0];
    m.next = 1;
    pelk_format format = mode == 0 ? KUV_FORMAT : STAR_FORMAT;
    // As the header reader leaves the record: the size field read.
    st.st.st_size = off_from_header(header.header.size, sizeof header.header.size);
    sparse_fixup_header(&header, format, &st);
    if (sparse_decode_header_map(&header, format, &st, memory_blocks::take, &m)) check_map(st, st.stored_size);
  } else {
    memory_blocks m = split(data + 2, size - 2);
    off_t max_blocks = data[1] % 8 == 0 ? static_cast<off_t>(m.blocks.size()) : data[1] % 8;
    st.st.st_size = off_t{1} << 40;
    st.stored_size = max_blocks * BLOCKSIZE + data[1];
    off_t blocks = 0;
    if (sparse_decode_map_text(&st, memory_blocks::take, &m, max_blocks, &blocks)) {
      if (blocks > max_blocks) abort();
      check_map(st, st.stored_size - blocks * BLOCKSIZE);
    }
  }
  return 0;
}
