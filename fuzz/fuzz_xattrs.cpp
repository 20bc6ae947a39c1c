// Feeds arbitrary bytes to the decoders of the attribute, ACL and flag
// records: the input is the data of a member's extended header, decoded as
// the header reader would; what was decoded is written as records again and
// must decode to the same.  The text codecs get the input whole as well, and
// what they accept must come back unchanged through their encoders.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_xattrs CORPUS_DIR
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common.h"
#include "header_block.h"
#include "paxerror.h"
#include "xattrs.h"
#include "xheader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef __GLIBC__
  if (FILE* quiet = fopen("/dev/null", "w")) stderr = quiet;
#endif
  return 0;
}

static void decode_into(pelk_stat_info* st, const std::string& data) {
  st->ext_header.buffer.assign(BLOCKSIZE, '\0');
  st->ext_header.buffer += data;
  st->ext_header.buffer.push_back('\0');
  st->ext_header.size = data.size();
  xheader_decode(st);
}

static bool same(const member_xattrs& a, const member_xattrs& b) {
  if (a.xattrs.size() != b.xattrs.size()) return false;
  for (size_t i = 0; i < a.xattrs.size(); i++)
    if (a.xattrs[i].name != b.xattrs[i].name || a.xattrs[i].value != b.xattrs[i].value) return false;
  return a.acl_access == b.acl_access && a.acl_default == b.acl_default && a.fflags == b.fflags;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exit_status = 0;
  const std::string input(reinterpret_cast<const char*>(data), size);

  pelk_stat_info st;
  decode_into(&st, input);
  std::string again;
  xattrs_encode(
      st.xattrs,
      [](void* c, const std::string& k, std::string_view v) { xheader_print_n(static_cast<std::string*>(c), k, v); },
      &again);
  pelk_stat_info back;
  decode_into(&back, again);
  if (!same(st.xattrs, back.xattrs)) __builtin_trap();

  if (auto bytes = base64_decode(input))
    if (base64_decode(base64_encode(*bytes)) != bytes) __builtin_trap();
  if (auto name = url_decode(input))
    if (url_decode(url_encode(*name)) != name) __builtin_trap();
  if (auto entries = parse_acl_text(input))
    if (parse_acl_text(acl_text(*entries)) != entries) __builtin_trap();
  if (parse_fflags(fflags_text(parse_fflags(input, nullptr)), nullptr) != parse_fflags(input, nullptr))
    __builtin_trap();
  return 0;
}
