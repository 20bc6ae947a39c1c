// What the harnesses that read whole archives share: the archive (or each
// volume) is a memory file named through /proc/self/fd, and a fatal error
// unwinds to the harness instead of ending the process.
//
// Fatal errors are normal for bad archives: fatal_exit_hook throws an
// exception of the harness's own, which unwinds the reader's frames (their
// objects are destroyed, so leak checking stays on), and the next input
// starts from a closed archive.  The hook is installed afresh for every
// input, since fatal_exit takes it down before calling it.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "buffer.h"
#include "common.h"
#include "header_block.h"
#include "header_fields.h"
#include "list.h"
#include "member.h"
#include "paxerror.h"
#include "system.h"

namespace fuzz_input {

// Thrown in place of ending the process; nothing but the harness catches it.
struct harness_fatal {};

inline void unwind_to_harness() { throw harness_fatal(); }

// Runs f, turning a fatal error into a return.  A hook of the operation's
// own (which must end by unwinding) takes the place of the plain one.
template <class F> void recovering(F f, void (*hook)() = unwind_to_harness) {
  fatal_exit_hook = hook;
  try {
    f();
  } catch (const harness_fatal&) {
  }
}

// A memory file and the name that opens it.
struct memory_file {
  int fd = memfd_create("archive", 0);
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  // Holds exactly the given bytes; false when it cannot.
  bool hold(const uint8_t* data, size_t size) {
    return ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
  }
};

// The settings every archive-reading harness starts from.  Diagnostics
// would only slow the fuzzer down: the program writes them through the
// stderr stream, while the fuzzer and the sanitizers keep descriptor 2, so
// only the stream is pointed elsewhere, and so is the listing.  Standard
// input reads as empty, so that a prompt for a volume gets no answer, and
// standard output (extracted data) goes nowhere.
inline void init_reading() {
#ifdef __GLIBC__
  if (FILE* quiet = fopen("/dev/null", "w")) stderr = quiet;
#endif
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (null > STDOUT_FILENO) close(null);
  }
  set_listing_stream(stdout);
  set_start_time();
  base64_init();
  // Read as it is: a filter child would turn the fuzzer into a fork bomb.
  set_compression_probe(false);
}

// init_reading for one archive, a memory file, which it returns.
inline memory_file* init_one_archive() {
  auto* input = new memory_file;
  init_reading();
  archive_name_array = {input->name};
  archive_names = 1;
  return input;
}

// Small records make the record boundaries show up in small inputs.
inline void set_records(uint8_t byte) {
  blocking_factor = 1 + byte % 4;
  record_size = static_cast<size_t>(blocking_factor) * BLOCKSIZE;
}

// Reads the open archive to its end as the member loop does: every member
// decoded and skipped, bad and zero blocks stepped over.
inline void read_members() {
  member m;
  for (;;) {
    header_status status = read_member(m, read_header_auto, member_decoding::owners);
    if (status == HEADER_END_OF_FILE) break;
    if (status == HEADER_SUCCESS) {
      skip_member(m);
    } else {
      set_next_block_after(m.header);
    }
  }
}

// Opens the archive for reading, reads it to its end as above and closes
// it, each step recovering from a fatal error.
inline void read_archive() {
  recovering([] {
    open_archive(ACCESS_READ);
    // A filter child would turn the fuzzer into a fork bomb.
    if (child_pid != 0) abort();
    read_members();
  });
  recovering([] { close_archive(); });
}

}  // namespace fuzz_input
