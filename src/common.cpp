// The names of the shared enumerations, and the time comparison that
// follows the format being written.
#include "common.h"

#include <cstdlib>
#include <cstring>

// Translates enumeration values to and from their texts, names the archive in use and compares
// times at the precision of the chosen format. Both format lookups scan one table from the top, so
// its order decides which name is reported.
const char* subcommand_string(int value) {
  switch (value) {
    case UNKNOWN_SUBCOMMAND: return "unknown?";
    case APPEND_SUBCOMMAND: return "-r";
    case CAT_SUBCOMMAND: return "-A";
    case CREATE_SUBCOMMAND: return "-c";
    case DELETE_SUBCOMMAND: return "-D";
    case DIFF_SUBCOMMAND: return "-d";
    case EXTRACT_SUBCOMMAND: return "-x";
    case LIST_SUBCOMMAND: return "-t";
    case UPDATE_SUBCOMMAND: return "-u";
    case TEST_LABEL_SUBCOMMAND: return "--test-label";
    default: abort();
  }
}

// POSIX_FORMAT appears twice: both names are accepted, but "posix" stands first and is the one
// printed.
static const struct {
  const char* name;
  pelk_format format;
} format_table[] = {
    {"v7", V7_FORMAT},       {"oldkuv", OLDKUV_FORMAT}, {"ustar", USTAR_FORMAT},
    {"posix", POSIX_FORMAT}, {"kuv", KUV_FORMAT},       {"pax", POSIX_FORMAT},
};

const char* current_archive_name() {
  if (archive_name_cursor < archive_name_array.size())
    return archive_name_array[archive_name_cursor].c_str();
  return "-";
}

const char* archive_format_string(int format) {
  for (const auto& f : format_table)
    if (f.format == format) return f.name;
  return "unknown?";
}

bool archive_format_from_name(const char* name, pelk_format* format) {
  for (const auto& f : format_table)
    if (strcmp(name, f.name) == 0) {
      *format = f.format;
      return true;
    }
  // An unknown name leaves *format untouched.
  return false;
}

int pelk_timespec_cmp(struct timespec a, struct timespec b) {
  // Outside POSIX_FORMAT only whole seconds count, so 5.1 s and 5.9 s compare equal.
  if (archive_format != POSIX_FORMAT) a.tv_nsec = b.tv_nsec = 0;
  return timespec_cmp(a, b);
}
