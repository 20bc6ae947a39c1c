// Feeds arbitrary bytes to the header reader as an archive, through the
// record buffer, the way the member loop reads it: read_header, then
// decode_header and skip_member for every member, stepping over bad and
// zero blocks so that the whole input gets read.  The archive is read as it
// is: no compression is looked for, so no filter child is ever started.
//
// Fatal errors are normal for bad archives: fatal_exit_hook throws an
// exception of the harness's own, which unwinds the reader's frames (their
// objects are destroyed, so leak checking stays on), and the next input
// starts from a closed archive.  The hook is installed afresh for every
// input, since fatal_exit takes it down before calling it.
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_header CORPUS_DIR build/fuzz/fuzz/seeds/fuzz_header
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "buffer.h"
#include "common.h"
#include "list.h"
#include "paxerror.h"
#include "system.h"

namespace {

int input_fd = -1;

// Thrown in place of ending the process; nothing but the harness catches it.
struct harness_fatal {};

void unwind_to_harness() { throw harness_fatal(); }

// Runs f, turning a fatal error into a return.
template <class F>
void recovering(F f) {
  fatal_exit_hook = unwind_to_harness;
  try {
    f();
  } catch (const harness_fatal&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  input_fd = memfd_create("archive", 0);
  // Diagnostics would only slow the fuzzer down.  The program writes them
  // through the stderr stream, while the fuzzer and the sanitizers keep
  // descriptor 2, so only the stream is pointed elsewhere.
#ifdef __GLIBC__
  if (FILE* quiet = fopen("/dev/null", "w")) stderr = quiet;
#endif
  stdlis = stdout;
  set_start_time();
  base64_init();
  set_compression_probe(false);
  archive_name_array = {"/proc/self/fd/" + std::to_string(input_fd)};
  archive_names = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(input_fd, 0) != 0 || pwrite(input_fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  exit_status = 0;
  // Small records make the record boundaries show up in small inputs.
  blocking_factor = size > 0 ? 1 + data[0] % 4 : 1;
  record_size = static_cast<size_t>(blocking_factor) * BLOCKSIZE;

  recovering([] {
    open_archive(ACCESS_READ);
    // A filter child would turn the fuzzer into a fork bomb.
    if (child_pid != 0) abort();
    for (;;) {
      pelk_stat_destroy(&current_stat_info);
      union block* header = nullptr;
      header_status status = read_header(&header, &current_stat_info, read_header_auto);
      if (status == HEADER_END_OF_FILE) break;
      if (status == HEADER_SUCCESS) {
        decode_header(header, &current_stat_info, &current_format, true);
        skip_member();
      } else {
        set_next_block_after(header);
      }
    }
  });
  recovering([] { close_archive(); });
  pelk_stat_destroy(&current_stat_info);
  return 0;
}
