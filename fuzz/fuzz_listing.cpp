// Feeds arbitrary bytes to the verbose listing and to extraction to
// standard output, through the member loop of the driver (read_and): every
// member's listing line (with -tvv's extra details, block numbers and
// quoting chosen by the input) and, when extracting, its data.  The first
// byte sets the record size, the second the operation (bit 0: extract to
// standard output, else list), the verbosity (bit 1), block numbers
// (bit 2) and times in UTC (bit 3); the rest is the archive.
//
// Standard output is a memory file, emptied for every input, whose size is
// capped (passing the cap fails the write, as a full disk would), so that
// a sparse member with a vast hole, written out as zeros, ends in an error
// rather than a timeout.  A fatal error unwinds to the harness (see
// archive_input.h).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_listing CORPUS_DIR build/fuzz/fuzz/seeds/fuzz_listing
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>

#include "archive_input.h"
#include "buffer.h"
#include "common.h"
#include "extract.h"
#include "listing.h"
#include "member.h"
#include "names.h"
#include "options.h"
#include "paxerror.h"
#include "system.h"

namespace {

fuzz_input::memory_file* input;
fuzz_input::memory_file* output;
constexpr rlim_t output_limit = 64 << 20;

// Extraction installs its own fatal hook (which finishes the delayed work)
// as each member begins; a fatal error while reading comes after a record
// is asked for, so the hook is put back before every record, and finishes
// the work itself before unwinding.
void finish_and_unwind() {
  extract_finish();
  fuzz_input::unwind_to_harness();
}

void before_record(bool) {
  if (subcommand_option == EXTRACT_SUBCOMMAND) fatal_exit_hook = finish_and_unwind;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  input = fuzz_input::init_one_archive();
  output = new fuzz_input::memory_file;
  dup2(output->fd, STDOUT_FILENO);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {output_limit, output_limit};
  setrlimit(RLIMIT_FSIZE, &limit);
  set_record_hook(before_record);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || !input->hold(data + 2, size - 2)) return 0;
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) return 0;
  exit_status = 0;
  fuzz_input::set_records(data[0]);
  bool extract = data[1] & 1;
  verbose_option = data[1] & 2 ? 3 : 2;
  block_number_option = data[1] & 4;
  utc_option = data[1] & 8;
  subcommand_option = extract ? EXTRACT_SUBCOMMAND : LIST_SUBCOMMAND;
  to_stdout_option = extract;
  // Extracting to standard output lists on standard error, as the driver
  // sets it.
  set_listing_stream(extract ? stderr : stdout);
  name_term();
  name_init();

  if (extract) {
    extr_init();
    fuzz_input::recovering(
        [] {
          read_and(extract_archive, member_decoding::owners);
          extract_finish();
        },
        finish_and_unwind);
  } else {
    fuzz_input::recovering([] { read_and(list_archive, member_decoding::fields); });
  }
  if (child_pid != 0) abort();
  fuzz_input::recovering([] { close_archive(); });
  fflush(stdout);
  return 0;
}
