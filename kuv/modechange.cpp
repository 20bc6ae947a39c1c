// Mode changes (placeholder).
#include "kuv/modechange.h"

std::optional<mode_changes> mode_compile(const char*) { return std::nullopt; }
mode_t mode_adjust(mode_t oldmode, bool, mode_t, const mode_changes&, mode_t* bits) {
  if (bits) *bits = 0;
  return oldmode & 07777;
}
