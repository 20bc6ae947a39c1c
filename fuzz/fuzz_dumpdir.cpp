// Feeds arbitrary bytes to the dumpdir checks as the contents of a dumpdir
// member: the record check, the verbose listing, and the index with its
// look-ups and walks.  Nothing here is fatal.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_dumpdir CORPUS_DIR build/fuzz/fuzz/seeds/fuzz_dumpdir
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "common.h"
#include "dumpdir.h"
#include "incremen.h"
#include "paxerror.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef __GLIBC__
  if (FILE* quiet = fopen("/dev/null", "w")) stderr = quiet;
#endif
  set_listing_stream(fopen("/dev/null", "w"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exit_status = 0;
  std::string_view contents(reinterpret_cast<const char*>(data), size);
  dumpdir_ok(contents);
  list_dumpdir(contents.data(), contents.size());
  dumpdir_ptr all = dumpdir_create0(contents, nullptr);
  dumpdir_ptr dump = dumpdir_create(contents);
  dumpdir_iter it;
  for (const char* e = dumpdir_first(all.get(), true, &it); e; e = dumpdir_next(&it)) {
    dumpdir_locate(dump.get(), e + 1);
    dumpdir_locate(all.get(), e + 1);
  }
  if (dumpdir_size(dump->contents.c_str()) > dump->contents.size()) __builtin_trap();
  return 0;
}
