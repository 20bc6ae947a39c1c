// Feeds arbitrary bytes to the reader of a multi-volume set, through the
// volume hooks the driver installs: every member read and skipped as the
// member loop does, the volumes changing where the records run out, each
// new volume's preamble (label, continuation header) checked against the
// member that was cut.  The first byte sets the record size and the second
// the number of volumes (1 to 4) and whether a label is matched; then each
// volume but the last is a two-byte count of its blocks and those blocks,
// and the last volume is the rest.  A volume change past the last volume
// asks on standard input, which reads as empty, so the run ends fatally
// there (see archive_input.h).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/fuzz/fuzz_volumes CORPUS_DIR build/fuzz/fuzz/seeds/fuzz_volumes
#include <cstdint>
#include <vector>

#include "archive_input.h"
#include "buffer.h"
#include "common.h"
#include "header_block.h"
#include "paxerror.h"
#include "volume.h"

namespace {

constexpr size_t max_volumes = 4;
fuzz_input::memory_file* volumes;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  volumes = new fuzz_input::memory_file[max_volumes];
  fuzz_input::init_reading();
  multi_volume_option = true;
  set_volume_hooks({kuv_flush_read, kuv_flush_write, match_volume_label, write_volume_label});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  exit_status = 0;
  fuzz_input::set_records(data[0]);
  size_t count = 1 + data[1] % max_volumes;
  volume_label_option = data[1] & 0x10 ? "fuzz*" : nullptr;
  const uint8_t* p = data + 2;
  size_t left = size - 2;
  archive_name_array.clear();
  for (size_t i = 0; i < count; i++) {
    size_t bytes = left;
    if (i + 1 < count) {
      if (left < 2) return 0;
      bytes = (static_cast<size_t>(p[0]) << 8 | p[1]) * BLOCKSIZE;
      p += 2;
      left -= 2;
      if (bytes > left) bytes = left;
    }
    if (!volumes[i].hold(p, bytes)) return 0;
    archive_name_array.push_back(volumes[i].name);
    p += bytes;
    left -= bytes;
  }
  archive_names = archive_name_array.size();
  reset_volume_changes();

  fuzz_input::read_archive();
  return 0;
}
