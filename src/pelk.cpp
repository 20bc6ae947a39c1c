// The driver (placeholder).
#include <cstdio>
#include <cstdlib>

#include "common.h"

const char* subcommand_string(int) { return "unknown?"; }
const char* archive_format_string(int) { return "unknown?"; }
void set_archive_format(const char*) {}
void assert_format(unsigned) {}
void request_stdin(const char*) {}
bool confirm(const char*, const char*) { return false; }
void set_use_compress_program_option(const char*) {}
void usage(int status) { std::exit(status); }
int pelk_timespec_cmp(struct timespec a, struct timespec b) {
  return a.tv_sec < b.tv_sec ? -1 : a.tv_sec > b.tv_sec;
}

int pelk_main(int, char**) {
  fprintf(stderr, "pelk: not built yet\n");
  return 2;
}
