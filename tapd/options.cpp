// The server's command line: the debug level, the debug file, and the
// parser's own help, usage and version options.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kuv/argp.h"
#include "kuv/option_table.h"
#include "kuv/progname.h"
#include "tapd.h"

enum : int {
  KEY_DEBUG = 128,
  KEY_DEBUG_FILE,
};

const kuv_option tapd_options[] = {
    {"debug", KEY_DEBUG, "NUMBER", 0, "set debug level", 0},
    {"debug-file", KEY_DEBUG_FILE, "FILE", 0, "set debug output file name", 0},
    {nullptr, 0, nullptr, 0, nullptr, 0},
};

struct tapd_args {
  bool level_given = false;
  int level = 0;
  bool file_given = false;
  std::string file;
  int operands = 0;
};

// A fatal problem of start-up: the message on standard error, status 1.
[[noreturn]] static void tapd_fatal(int errnum, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

static void tapd_fatal(int errnum, const char* fmt, ...) {
  fflush(stdout);
  fprintf(stderr, "%s: ", program_name);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  if (errnum) fprintf(stderr, ": %s", strerror(errnum));
  fputc('\n', stderr);
  exit(1);
}

// The debug level is read in C integer syntax: decimal, octal with a
// leading 0, hexadecimal with 0x.
static bool parse_level(const char* arg, int* level) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(arg, &end, 0);
  if (end == arg || *end || errno || v < 0 || v > INT_MAX) return false;
  *level = static_cast<int>(v);
  return true;
}

static int parse_opt(int key, const char* arg, kuv_parse_state& state) {
  auto* args = static_cast<tapd_args*>(state.input);
  switch (key) {
    case KEY_DEBUG:
      if (!parse_level(arg, &args->level)) kuv_parse_error(state, "invalid debug level: %s", arg);
      args->level_given = true;
      return 0;
    case KEY_DEBUG_FILE:
      args->file = arg;
      args->file_given = true;
      return 0;
    case KUV_KEY_ARG:
      if (++args->operands > 1) tapd_fatal(0, "too many arguments");
      args->file = arg;
      args->file_given = true;
      return 0;
    default:
      return KUV_ERR_UNKNOWN;
  }
}

static void print_version(FILE* out) {
  fputs("tapd (KUV pelk) 1.23\n", out);
}

const kuv_parser_def tapd_parser = {
    tapd_options,
    parse_opt,
    "[FILE]",
    "Manipulate a tape drive, accepting commands from a remote process",
    nullptr,
    print_version,
};

static void out_of_memory() { tapd_memory_exhausted(); }

int tapd_main(int argc, char** argv) {
  set_program_name(argc > 0 ? argv[0] : "tapd");
  if (isatty(STDOUT_FILENO)) setlocale(LC_ALL, "");
  std::set_new_handler(out_of_memory);
  // A client that goes away ends the conversation; the device is still
  // closed properly instead of the server dying on a signal.
  signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails with EFBIG, which the client is
  // told, instead of the signal ending the server unsaid.
  signal(SIGXFSZ, SIG_IGN);

  tapd_args args;
  std::vector<std::string> words(argv, argv + argc);
  if (words.empty()) words.emplace_back("tapd");
  kuv_parse(tapd_parser, std::move(words), &args);

  if (args.file_given) {
    dbgout = fopen(args.file.c_str(), "w");
    if (!dbgout) tapd_fatal(errno, "cannot open %s", args.file.c_str());
    dbglev = args.level_given ? args.level : 1;
  } else if (args.level_given) {
    dbgout = stderr;
    dbglev = args.level;
  }

  int status = tapd_serve(STDIN_FILENO, STDOUT_FILENO);
  if (dbgout && dbgout != stderr) fclose(dbgout);
  return status;
}
