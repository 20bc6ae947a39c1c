// Extended headers: the reading side.  The records are kept as read; what
// they mean is applied by xheader_decode.
#include "xheader.h"

#include <algorithm>

#include "buffer.h"
#include "paxerror.h"

void xheader_read(xheader* xhdr, union block* header, off_t size) {
  // A size field that could not be read leaves no data to collect.
  uintmax_t n = size < 0 ? 0 : static_cast<uintmax_t>(size);
  xhdr->buffer.clear();
  // Grow as the blocks arrive, so a header that claims more than the
  // archive holds costs no more than what is there.
  xhdr->buffer.reserve(static_cast<size_t>(std::min<uintmax_t>(n, 1 << 16)) + BLOCKSIZE + 1);
  xhdr->buffer.append(header->buffer, BLOCKSIZE);
  set_next_block_after(header);
  while (n > 0) {
    union block* data = find_next_block();
    if (!data) paxfatal(0, "Unexpected EOF in archive");
    size_t take = static_cast<size_t>(std::min<uintmax_t>(n, BLOCKSIZE));
    xhdr->buffer.append(data->buffer, take);
    set_next_block_after(data);
    n -= take;
  }
  xhdr->buffer.push_back('\0');
  xhdr->size = static_cast<size_t>(size < 0 ? 0 : size);
  xhdr->finished = false;
}

void xheader_decode(pelk_stat_info*) {}
void xheader_decode_global(xheader*) {}
void xheader_destroy(xheader* x) { *x = xheader{}; }
void xheader_set_option(const char*) {}

// The keyword coders arrive with the extended-header writer; until then no
// subcommand writes posix archives, so nothing is stored.
void xheader_store(const char*, pelk_stat_info*, const void*) {}
