// Feeds arbitrary bytes to the extended-header record parser and the
// keyword decoders: the input is the data of an extended header, taken in
// as a global header when its first byte is odd, and then applied to a
// member record as the header reader would.  Nothing here is fatal, so no
// recovery is needed.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_xheader CORPUS_DIR
#include <cstdint>
#include <cstdio>
#include <string>

#include "common.h"
#include "header_block.h"
#include "paxerror.h"
#include "xheader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Diagnostics would only slow the fuzzer down; the sanitizers keep
  // descriptor 2.
#ifdef __GLIBC__
  if (FILE* quiet = fopen("/dev/null", "w")) stderr = quiet;
#endif
  return 0;
}

static void read_form(xheader* x, const uint8_t* data, size_t size) {
  x->buffer.assign(BLOCKSIZE, '\0');
  x->buffer.append(reinterpret_cast<const char*>(data), size);
  x->buffer.push_back('\0');
  x->size = size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exit_status = 0;
  bool global = size > 0 && (data[0] & 1);
  if (global) {
    xheader g;
    read_form(&g, data + 1, size - 1);
    xheader_decode_global(&g);
  }
  pelk_stat_info st;
  if (!global) read_form(&st.ext_header, data, size);
  xheader_decode(&st);
  // What was decoded must be writable again.
  xheader_store("path", &st, nullptr);
  xheader_store("mtime", &st, nullptr);
  xheader_store("size", &st, nullptr);
  xheader_finish(&st.ext_header);
  xheader_reset_options();
  return 0;
}
