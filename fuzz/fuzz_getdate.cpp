// Feeds arbitrary texts to the date parser and the mode-change compiler.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kuv/getdate.h"
#include "kuv/modechange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Cuts the text at its first NUL, where the C-string parsers below would stop.
  text.resize(strnlen(text.c_str(), text.size()));
  // A fixed current time keeps relative dates from depending on when the input is run.
  struct timespec now = {1700000000, 123456789};
  struct timespec result;
  if (get_date(&result, text.c_str(), &now) && (result.tv_nsec < 0 || result.tv_nsec >= 1000000000))
    abort();
  if (auto changes = mode_compile(text.c_str())) {
    mode_t bits;
    // 07777 covers the permission, set-ID and sticky bits; anything above it is a stray bit.
    if (mode_adjust(0644, false, 022, *changes, &bits) > 07777) abort();
    if (mode_adjust(0755, true, 0, *changes, nullptr) > 07777) abort();
  }
  return 0;
}
