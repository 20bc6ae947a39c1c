// Feeds arbitrary bytes to the header reader as an archive, through the
// record buffer, the way the member loop reads it: read_header, then
// decode_header and skip_member for every member, stepping over bad and
// zero blocks so that the whole input gets read.
//
// Fatal errors are normal for bad archives: fatal_exit_hook jumps back
// here instead of letting the process exit, and the next input starts from
// a closed archive.  The hook is installed afresh for every input, since
// fatal_exit takes it down before calling it.  Objects on the abandoned
// frames are not destroyed, so leak checking must be off:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   ASAN_OPTIONS=detect_leaks=0 build/fuzz/fuzz/fuzz_header -detect_leaks=0 CORPUS_DIR
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "buffer.h"
#include "common.h"
#include "list.h"
#include "paxerror.h"

static int input_fd = -1;
static std::jmp_buf recover;

static void back_to_harness() { std::longjmp(recover, 1); }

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
  archive_name_array = {"/proc/self/fd/" + std::to_string(input_fd)};
  archive_names = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(input_fd, 0) != 0 || pwrite(input_fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  exit_status = 0;
  // The hook is taken down before it runs, so it goes up again each time.
  fatal_exit_hook = back_to_harness;
  // Small records make the record boundaries show up in small inputs.
  blocking_factor = size > 0 ? 1 + data[0] % 4 : 1;
  record_size = static_cast<size_t>(blocking_factor) * BLOCKSIZE;

  if (setjmp(recover) == 0) {
    open_archive(ACCESS_READ);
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
  }
  close_archive();
  return 0;
}
