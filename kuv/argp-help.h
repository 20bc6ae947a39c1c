// Layout parameters of the --help and --usage output (see kuv/argp.h for the
// output functions themselves).
#pragma once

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
