// Command-line option parser: long options with unambiguous abbreviations,
// grouped short options, operands handed over in order, and the parser's own
// --help, --usage, --version, --program-name and --HANG.
#include "kuv/argp.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kuv/argp-help.h"
#include "kuv/option_table.h"
#include "kuv/progname.h"

// Keys of the parser's own options; negative so that no program table can
// collide with them.
// The name set with --program-name must outlive the parse.
static std::string program_name_storage;

void kuv_parse_state::insert_args(const std::vector<std::string>& words) {
  args.insert(args.begin() + static_cast<long>(next), words.begin(), words.end());
}

static const char* name_of(const kuv_parse_state& state) {
  if (program_name && *program_name) return program_name;
  return state.args.empty() ? "" : state.args[0].c_str();
}

void kuv_print_hint(FILE* out, const char* program) {
  fprintf(out, "Try `%s --help' or `%s --usage' for more information.\n", program, program);
}

[[noreturn]] static void fail(const kuv_parse_state& state, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

static void fail(const kuv_parse_state& state, const char* fmt, ...) {
  fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  kuv_print_hint(stderr, name_of(state));
  exit(kuv_parse_error_status);
}

void kuv_parse_error(const kuv_parse_state& state, const char* fmt, ...) {
  fflush(stdout);
  fprintf(stderr, "%s: ", name_of(state));
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  kuv_print_hint(stderr, name_of(state));
  exit(kuv_parse_error_status);
}

static bool is_end(const kuv_option* o) {
  return !o->name && !o->key && !o->arg && !o->flags && !o->doc;
}

// A row that names an option (not a group header or a documentation row).
static bool is_option_row(const kuv_option* o) {
  return !(o->flags & OPTION_DOC) && (o->name || o->key);
}

// The row an alias row stands for: the nearest row before it without the
// alias flag.
static const kuv_option* principal(const kuv_option* table, const kuv_option* o) {
  while (o > table && (o->flags & OPTION_ALIAS)) --o;
  return o;
}

static bool is_short_key(int key) { return key > 0 && key < 128 && key != ' '; }

const kuv_option* kuv_find_short(const kuv_parser_def& def, int letter) {
  if (!is_short_key(letter)) return nullptr;
  for (const kuv_option* o = def.options; o && !is_end(o); ++o)
    if (is_option_row(o) && o->key == letter) return principal(def.options, o);
  for (const kuv_option* o = kuv_parser_options; !is_end(o); ++o)
    if (o->key == letter) return o;
  return nullptr;
}

namespace {

struct long_match {
  const kuv_option* row = nullptr;   // the matching row (for its name)
  const kuv_option* option = nullptr; // the option it stands for
  bool ambiguous = false;
};

}  // namespace

// Looks a long name up in the program's table, then in the parser's own.
static long_match find_long(const kuv_parser_def& def, const std::string& name) {
  long_match exact, prefix;
  const kuv_option* tables[] = {def.options, kuv_parser_options};
  for (const kuv_option* table : tables) {
    for (const kuv_option* o = table; o && !is_end(o); ++o) {
      if (!is_option_row(o) || !o->name) continue;
      size_t len = strlen(o->name);
      if (len < name.size() || name.compare(0, name.size(), o->name, name.size()) != 0) continue;
      const kuv_option* p = principal(table, o);
      if (len == name.size()) {
        if (!exact.row) exact = {o, p, false};
        continue;
      }
      if (!prefix.row) {
        prefix = {o, p, false};
      } else if (prefix.option != p &&
                 !(table == def.options && is_short_key(p->key) && p->key == prefix.option->key)) {
        // Rows of one option (aliases, or rows sharing a short key) are not
        // rivals; rows of different options are.
        prefix.ambiguous = true;
      }
    }
  }
  return exact.row ? exact : prefix;
}

static void hang(const char* arg) {
  long secs = 3600;
  if (arg) {
    char* end;
    errno = 0;
    long v = strtol(arg, &end, 10);
    if (end != arg && !*end && !errno && v >= 0) secs = v;
  }
  for (long i = 0; i < secs; i++) sleep(1);
}

// Runs one option; parser options are handled here, the rest by the program.
static int run_option(const kuv_parser_def& def, kuv_parse_state& state, const kuv_option* o,
                      const char* arg, const std::string& typed) {
  switch (o->key) {
    case KUV_PARSER_KEY_HELP:
      if (o == &kuv_parser_options[0]) {
        kuv_help(def, stdout, name_of(state));
        exit(0);
      }
      break;
    case KUV_PARSER_KEY_USAGE:
      kuv_usage(def, stdout, name_of(state));
      exit(0);
    case KUV_PARSER_KEY_PROGRAM_NAME:
      program_name_storage = arg ? arg : "";
      set_program_name(program_name_storage.c_str());
      if (!state.args.empty()) state.args[0] = program_name_storage;
      return 0;
    case KUV_PARSER_KEY_HANG:
      hang(arg);
      return 0;
    case KUV_PARSER_KEY_VERSION:
      if (o == &kuv_parser_options[4]) {
        if (def.print_version) def.print_version(stdout);
        exit(0);
      }
      break;
    default:
      break;
  }
  int r = def.handler(o->key, arg, state);
  if (r == KUV_ERR_UNKNOWN)
    // A row of the table that the handler does not serve.
    fail(state, "%s: option '%s' is not supported\n", name_of(state), typed.c_str());
  return r;
}

static int parse_long(const kuv_parser_def& def, kuv_parse_state& state, const std::string& word) {
  std::string body = word.substr(2);
  size_t eq = body.find('=');
  std::string name = body.substr(0, eq);
  long_match m = find_long(def, name);
  if (!m.row) fail(state, "%s: unrecognized option '--%s'\n", name_of(state), body.c_str());
  if (m.ambiguous) fail(state, "%s: option '--%s' is ambiguous\n", name_of(state), name.c_str());
  const kuv_option* o = m.option;
  std::string typed = "--" + name;
  std::string value;
  const char* arg = nullptr;
  if (eq != std::string::npos) {
    if (!o->arg)
      fail(state, "%s: option '--%s' doesn't allow an argument\n", name_of(state), m.row->name);
    value = body.substr(eq + 1);
    arg = value.c_str();
  } else if (o->arg && !(o->flags & OPTION_ARG_OPTIONAL)) {
    if (state.next >= state.args.size())
      fail(state, "%s: option '%s' requires an argument\n", name_of(state), typed.c_str());
    value = state.args[state.next++];
    arg = value.c_str();
  }
  return run_option(def, state, o, arg, typed);
}

static int parse_short_group(const kuv_parser_def& def, kuv_parse_state& state,
                             const std::string& word) {
  for (size_t i = 1; i < word.size(); i++) {
    char c = word[i];
    const kuv_option* o = kuv_find_short(def, static_cast<unsigned char>(c));
    if (!o) fail(state, "%s: invalid option -- '%c'\n", name_of(state), c);
    std::string typed = std::string("-") + c;
    std::string value;
    const char* arg = nullptr;
    if (o->arg) {
      // The argument is the rest of the word; a required one may also be the
      // next word.
      if (i + 1 < word.size()) {
        value = word.substr(i + 1);
        arg = value.c_str();
      } else if (!(o->flags & OPTION_ARG_OPTIONAL)) {
        if (state.next >= state.args.size())
          fail(state, "%s: option '%s' requires an argument\n", name_of(state), typed.c_str());
        value = state.args[state.next++];
        arg = value.c_str();
      }
      return run_option(def, state, o, arg, typed);
    }
    if (int r = run_option(def, state, o, nullptr, typed)) return r;
  }
  return 0;
}

int kuv_parse(const kuv_parser_def& def, std::vector<std::string> args, void* input) {
  kuv_parse_state state;
  state.def = &def;
  state.args = std::move(args);
  state.input = input;
  const bool posixly_correct = getenv("POSIXLY_CORRECT") != nullptr;
  bool options_ended = false;
  while (state.next < state.args.size()) {
    // Copy: the handler may insert words and so move the vector's storage.
    std::string word = state.args[state.next++];
    int r;
    if (options_ended || word.size() < 2 || word[0] != '-') {
      if (posixly_correct) options_ended = true;
      r = def.handler(KUV_KEY_ARG, word.c_str(), state);
      if (r == KUV_ERR_UNKNOWN)
        fail(state, "%s: unexpected argument '%s'\n", name_of(state), word.c_str());
    } else if (word == "--") {
      options_ended = true;
      continue;
    } else if (word[1] == '-') {
      r = parse_long(def, state, word);
    } else {
      r = parse_short_group(def, state, word);
    }
    if (r) return r;
  }
  int r = def.handler(KUV_KEY_END, nullptr, state);
  return r == KUV_ERR_UNKNOWN ? 0 : r;
}
