// Feeds arbitrary bytes to --delete as an archive in memory, then reads
// what the deletion left back as the member loop does.  The first byte
// sets the record size, the second chooses which of a few names (those the
// seed archives use) are deleted; the rest is the archive.  A fatal error
// unwinds to the harness (see archive_input.h).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_delete CORPUS_DIR build/fuzz/fuzz/seeds/fuzz_delete
#include <cstdint>

#include "archive_input.h"
#include "buffer.h"
#include "common.h"
#include "delete.h"
#include "names.h"
#include "paxerror.h"

namespace {

fuzz_input::memory_file* input;
const char* const names[] = {"a", "b", "f", "d", "s", "big", "dir/sub", "*"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  input = fuzz_input::init_one_archive();
  subcommand_option = DELETE_SUBCOMMAND;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || !input->hold(data + 2, size - 2)) return 0;
  exit_status = 0;
  fuzz_input::set_records(data[0]);
  name_term();
  name_init();
  for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++)
    if (data[1] >> i & 1) name_add_name(names[i], PATTERN_ANCHORED | recursion_option);

  fuzz_input::recovering([] { delete_archive_members(); });
  fuzz_input::recovering([] { close_archive(); });
  // What is left must still read as an archive, to its end.
  fuzz_input::read_archive();
  return 0;
}
