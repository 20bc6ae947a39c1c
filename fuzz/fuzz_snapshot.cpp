// Feeds arbitrary bytes to the snapshot reader as the contents of a
// snapshot file: the first line chooses format 0, 1 or 2, and the records
// after it fill the directory table, which is emptied again for the next
// input.  The fatal errors of format 2 and the status-1 stops end in the
// fatal-exit hook, which throws an exception of the harness's own so that
// the reader's frames unwind.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_snapshot CORPUS_DIR build/fuzz/fuzz/seeds/fuzz_snapshot
#include <cstdint>
#include <cstdio>
#include <string>

#include "common.h"
#include "dumpdir.h"
#include "incremen.h"
#include "paxerror.h"

namespace {

struct harness_fatal {};

void unwind_to_harness() { throw harness_fatal(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef __GLIBC__
  if (FILE* quiet = fopen("/dev/null", "w")) stderr = quiet;
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exit_status = 0;
  newer_mtime_option = {type_minimum<time_t>(), -1};
  std::string text(reinterpret_cast<const char*>(data), size);
  FILE* fp = fmemopen(text.data(), text.size() ? text.size() : 1, "r");
  if (!fp) return 0;
  fatal_exit_hook = unwind_to_harness;
  try {
    read_directory_stream(fp, "snapshot");
    // Every record read must be usable: its dump can be searched.
    for (directory* d = directory_list_head(); d; d = d->next) {
      dumpdir_iter it;
      for (const char* e = dumpdir_first(d->dump.get(), false, &it); e; e = dumpdir_next(&it))
        dumpdir_locate(d->dump.get(), e + 1);
    }
  } catch (const harness_fatal&) {
  }
  fatal_exit_hook = nullptr;
  fclose(fp);
  directory_table_clear();
  return 0;
}
