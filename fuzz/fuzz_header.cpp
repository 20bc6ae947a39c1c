// Feeds arbitrary bytes to the header reader as an archive, through the
// record buffer, the way the member loop reads it: read_member and
// skip_member for every member, stepping over bad and zero blocks so that
// the whole input gets read.  The archive is read as it
// is: no compression is looked for, so no filter child is ever started.
// A fatal error unwinds to the harness (see archive_input.h).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_header CORPUS_DIR build/fuzz/fuzz/seeds/fuzz_header
#include <cstdint>

#include "archive_input.h"
#include "paxerror.h"

namespace {

fuzz_input::memory_file* input;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  input = fuzz_input::init_one_archive();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!input->hold(data, size)) return 0;
  exit_status = 0;
  fuzz_input::set_records(size > 0 ? data[0] : 0);

  fuzz_input::read_archive();
  return 0;
}
