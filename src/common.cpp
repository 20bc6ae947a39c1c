// The names of the shared enumerations and the archive name in use.
#include "common.h"

#include <cstdlib>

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

const char* current_archive_name() {
  if (archive_name_cursor < archive_name_array.size())
    return archive_name_array[archive_name_cursor].c_str();
  return "-";
}
