// The names of the shared enumerations.
#include "common.h"

#include <cstdlib>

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
