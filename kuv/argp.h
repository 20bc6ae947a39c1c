// Command-line option parser shared by pelk and tapd.
//
// A program describes its options as one table of kuv_option rows; parsing
// and the --help/--usage output are both produced from that table, so help
// never drifts from behaviour.  Words are parsed in order: operands are handed
// to the handler as KUV_KEY_ARG interleaved with the options, so every option
// affects the operands after it.  The handler may insert words at the parser's
// current position (names read from a file at option time are parsed next).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Flags of a table row.
enum : unsigned {
  OPTION_ARG_OPTIONAL = 0x1, // the argument may only follow "=" (or be attached to a short option)
  OPTION_HIDDEN = 0x2,       // accepted, but not shown by --help or --usage
  OPTION_ALIAS = 0x4,        // another name of the row before it (same key, doc and group)
  OPTION_DOC = 0x8,          // documentation-only row: its name is printed as text
};

struct kuv_option {
  const char* name; // long name without "--", or nullptr
  int key;          // short letter, or a number >= 128 for long-only options;
                    // a row with key 0 and no name is a group header (doc = title)
  const char* arg;  // argument name shown in help, or nullptr when none is taken
  unsigned flags;
  const char* doc;  // help text
  int group;        // help group; 0 means the group of the row before
};

// Keys the handler receives besides the table's own.
constexpr int KUV_KEY_ARG = 0;          // an operand; arg is its text
constexpr int KUV_KEY_END = 0x1000001;  // every word has been parsed
// Return value of a handler for a key it does not handle.
constexpr int KUV_ERR_UNKNOWN = 7;

struct kuv_parser_def;

struct kuv_parse_state {
  const kuv_parser_def* def = nullptr;
  std::vector<std::string> args; // args[0] is the program name
  size_t next = 1;               // index of the next word to parse
  void* input = nullptr;         // the caller's context

  // Insert words at the parser's position so that they are parsed next,
  // exactly as if they had been typed there.
  void insert_args(const std::vector<std::string>& words);
};

// Keys passed to help_filter for the texts that are not option rows.
constexpr int KUV_KEY_HELP_PRE_DOC = 0x2000001;  // text before the options
constexpr int KUV_KEY_HELP_POST_DOC = 0x2000002; // text after the options
constexpr int KUV_KEY_HELP_EXTRA = 0x2000003;    // extra text appended after that

struct kuv_parser_def {
  const kuv_option* options; // ends with an all-zero row
  // Called for every option and operand; returns 0, KUV_ERR_UNKNOWN, or an
  // errno value (any non-zero return other than KUV_ERR_UNKNOWN ends parsing
  // with status 2).
  int (*handler)(int key, const char* arg, kuv_parse_state& state);
  const char* args_doc; // operand summary for the usage line, e.g. "[FILE]..."
  const char* doc;      // text before the options, "\v", text after them
  // Rewrites a help text (option doc, or the KUV_KEY_HELP_* texts); may be null.
  // Returning an empty optional keeps the text as it is.
  std::string (*help_filter)(int key, const char* text) = nullptr;
  // Prints the --version output; may be null.
  void (*print_version)(FILE* out) = nullptr;
};

// Status with which errors detected by the parser itself end the program.
inline int kuv_parse_error_status = 64;

// Parses args (args[0] is the program name).  Exits on --help, --usage and
// --version (status 0) and on errors the parser detects (the message, the
// hint, status kuv_parse_error_status).  Returns 0, or the first non-zero
// handler result.
int kuv_parse(const kuv_parser_def& def, std::vector<std::string> args, void* input);

// Prints "PROGRAM: MESSAGE\n" and the "Try `%s --help' or `%s --usage' for
// more information.\n" hint on standard error, then exits with
// kuv_parse_error_status.
[[noreturn]] void kuv_parse_error(const kuv_parse_state& state, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The table row of a short option letter, or nullptr.
const kuv_option* kuv_find_short(const kuv_parser_def& def, int letter);

// The hint line "Try `%s --help' or `%s --usage' for more information.\n".
void kuv_print_hint(FILE* out, const char* program);

