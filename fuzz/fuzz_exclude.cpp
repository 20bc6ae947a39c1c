// Feeds arbitrary exclusion files (one pattern per line) to the exclusion
// list, matches a few names against it, and unquotes the same bytes as a
// name read from a file list.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kuv/exclude.h"
#include "src/misc.h"

static const int flag_sets[] = {
    EXCLUDE_WILDCARDS | (1 << 3),
    EXCLUDE_WILDCARDS | EXCLUDE_ANCHORED | (1 << 4),
    (1 << 3) | (1 << 4),
    EXCLUDE_ANCHORED | (1 << 0),
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int fd = memfd_create("patterns", 0);
  if (fd < 0) return 0;
  if (write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(fd);
    return 0;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  exclude* ex = new_exclude();
  int flags = flag_sets[data[0] % 4];
  add_exclude_file(add_exclude, ex, path, flags, (data[0] & 4) ? '\0' : '\n');
  close(fd);
  for (const char* name : {"a", "dir/sub/file.o", "/abs//path/", "CVS", ".git/config", "x~", ""})
    excluded_file_name(ex, name);
  free_exclude(ex);

  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  unquote_string(text.data());
  return 0;
}
