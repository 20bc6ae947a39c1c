// Option parser (placeholder until the parser lands).
#include "kuv/argp.h"

#include <cstdarg>
#include <cstdlib>

void kuv_parse_state::insert_args(const std::vector<std::string>& words) {
  args.insert(args.begin() + static_cast<long>(next), words.begin(), words.end());
}

int kuv_parse(const kuv_parser_def& def, std::vector<std::string> args, void* input) {
  kuv_parse_state state;
  state.def = &def;
  state.args = std::move(args);
  state.input = input;
  while (state.next < state.args.size()) {
    std::string word = state.args[state.next++];
    if (int r = def.handler(KUV_KEY_ARG, word.c_str(), state)) return r;
  }
  return def.handler(KUV_KEY_END, nullptr, state) == KUV_ERR_UNKNOWN ? 0 : 0;
}

void kuv_parse_error(const kuv_parse_state&, const char*, ...) { std::exit(kuv_parse_error_status); }
const kuv_option* kuv_find_short(const kuv_parser_def&, int) { return nullptr; }
void kuv_print_hint(FILE*, const char*) {}
