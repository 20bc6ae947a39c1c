// The --help and --usage output of the option parser, and the parser's own
// options, which the help lists after the program's table and the parser
// (kuv/argp.h) recognises.
#pragma once

#include <cstdio>

#include "kuv/option_table.h"

// The keys of the parser's own options.
enum : int {
  KUV_PARSER_KEY_HELP = '?',
  KUV_PARSER_KEY_VERSION = 'V',
  KUV_PARSER_KEY_USAGE = -3,
  KUV_PARSER_KEY_PROGRAM_NAME = -2,
  KUV_PARSER_KEY_HANG = -4,
};

// The parser's own options, ending with an all-zero row: --help (-?, group
// -1), --usage, the hidden --program-name=NAME and --HANG[=SECS], and
// --version (-V, group -1).  The help output lists them after the program's
// table; a short letter the program's table already uses (-V in pelk) stays
// the program's, so the parser's row has no short form there.
extern const kuv_option kuv_parser_options[];

// Help and usage output, laid out as ARGP_HELP_FMT asks.
void kuv_help(const kuv_parser_def& def, FILE* out, const char* program);
void kuv_usage(const kuv_parser_def& def, FILE* out, const char* program);

// Layout parameters of the output.

// The layout in effect; ARGP_HELP_FMT may change any of it.
struct kuv_help_params {
  bool dup_args = false;      // repeat the argument after every short option
  bool dup_args_note = true;  // explain the arguments that were not repeated
  int short_opt_col = 2;      // where short options begin
  int long_opt_col = 6;       // where long options begin
  int doc_opt_col = 2;        // where documentation-only entries begin
  int opt_doc_col = 29;       // where an option's description begins
  int header_col = 1;         // where group headers begin
  int usage_indent = 12;      // indentation of continued usage lines
  int rmargin = 79;           // no text reaches this column
};

// The parameters, read from ARGP_HELP_FMT on the first call; complaints
// about the variable go to standard error under the program's name.
const kuv_help_params& kuv_help_layout(const char* program);

// Forgets the parameters read so far, so that the next help output reads
// ARGP_HELP_FMT again (for tests that change the variable).
void kuv_help_reset_layout();
