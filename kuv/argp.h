// Command-line option parser shared by pelk and tapd.
//
// A program describes its options as one table of kuv_option rows
// (kuv/option_table.h); parsing and the --help/--usage output are both
// produced from that table, so help never drifts from behaviour.  Words are
// parsed in order: operands are handed to the handler as KUV_KEY_ARG
// interleaved with the options, so every option affects the operands after
// it.  The handler may insert words at the parser's current position (names
// read from a file at option time are parsed next).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "kuv/option_table.h"

// Keys the handler receives besides the table's own.
constexpr int KUV_KEY_ARG = 0;          // an operand; arg is its text
constexpr int KUV_KEY_END = 0x1000001;  // every word has been parsed
// Return value of a handler for a key it does not handle.
constexpr int KUV_ERR_UNKNOWN = 7;

struct kuv_parse_state {
  const kuv_parser_def* def = nullptr;
  std::vector<std::string> args; // args[0] is the program name
  size_t next = 1;               // index of the next word to parse
  void* input = nullptr;         // the caller's context

  // Insert words at the parser's position so that they are parsed next,
  // exactly as if they had been typed there.
  void insert_args(const std::vector<std::string>& words);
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

