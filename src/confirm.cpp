// Standard input and the confirmation prompt: which option has claimed
// standard input, and the questions of --interactive.
#include "confirm.h"

#include <cstdio>
#include <string>

#include "archive_device.h"
#include "common.h"
#include "kuv/quotearg.h"
#include "paxerror.h"
#include "progress.h"

// The option that has claimed standard input, or null.
static const char* stdin_used_by = nullptr;

void request_stdin(const char* option) {
  if (stdin_used_by) paxusage("Options `-%s' and `-%s' both want standard input", stdin_used_by, option);
  stdin_used_by = option;
}

bool confirm(const char* action, const char* name) {
  progress_erase();
  static FILE* confirm_file = nullptr;
  static bool confirm_eof = false;
  if (!confirm_file) {
    if (archive == 0 || stdin_used_by) {
      confirm_file = fopen("/dev/tty", "r");
      if (!confirm_file) open_fatal("/dev/tty");
    } else {
      request_stdin("w");
      confirm_file = stdin;
    }
  }
  fprintf(stdlis, "%s %s?", action, quotearg(name));
  fflush(stdlis);
  if (confirm_eof) return false;
  std::string line;
  int c;
  while ((c = getc(confirm_file)) != EOF && c != '\n') line += static_cast<char>(c);
  if (c == EOF && line.empty()) {
    confirm_eof = true;
    fputc('\n', stdlis);
    fflush(stdlis);
    return false;
  }
  return !line.empty() && (line[0] == 'y' || line[0] == 'Y');
}
