// Default options from the environment.
#include "prepargs.h"

// The C locale's space test, whatever locale the program runs in.
static bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> split_default_options(const char* text) {
  std::vector<std::string> words;
  if (!text) return words;
  const char* p = text;
  for (;;) {
    while (is_c_space(*p)) p++;
    if (!*p) break;
    std::string word;
    while (*p && !is_c_space(*p)) {
      if (*p == '\\' && p[1]) p++;
      word += *p++;
    }
    words.push_back(std::move(word));
  }
  return words;
}

void prepend_default_options(const char* options, std::vector<std::string>& args) {
  std::vector<std::string> words = split_default_options(options);
  if (words.empty()) return;
  // An empty args has no args[0] to stay in front, and begin() + 1 would be out of range.
  size_t at = args.empty() ? 0 : 1;
  args.insert(args.begin() + static_cast<long>(at), words.begin(), words.end());
}
