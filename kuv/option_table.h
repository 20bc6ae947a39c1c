// The option table a program describes its command line with: one
// kuv_option row per option (and per group header or line of text), and the
// parser definition that joins the table to the program's handler and texts.
// The parser (kuv/argp.h) reads it and the help (kuv/argp-help.h) prints it.
#pragma once

#include <cstdio>
#include <string>

struct kuv_parse_state;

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

// Keys passed to help_filter for the texts that are not option rows.
constexpr int KUV_KEY_HELP_PRE_DOC = 0x2000001;  // text before the options
constexpr int KUV_KEY_HELP_POST_DOC = 0x2000002; // text after the options
constexpr int KUV_KEY_HELP_EXTRA = 0x2000003;    // extra text appended after that

struct kuv_parser_def {
  const kuv_option* options; // ends with an all-zero row
  // Called for every option and operand; returns 0, KUV_ERR_UNKNOWN (kuv/argp.h), or an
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
