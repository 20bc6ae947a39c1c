// Quoting styles (placeholder: literal).
#include "kuv/quotearg.h"

#include <cstring>
#include <string>

struct quoting_options { quoting_style style = escape_quoting_style; };
static quoting_options default_options;
static std::string slots[8];

quoting_options* default_quoting_options() { return &default_options; }
quoting_options* clone_quoting_options(const quoting_options* o) { return new quoting_options(o ? *o : default_options); }
void free_quoting_options(quoting_options* o) { delete o; }
quoting_style get_quoting_style(const quoting_options* o) { return (o ? o : &default_options)->style; }
void set_quoting_style(quoting_options* o, quoting_style s) { (o ? o : &default_options)->style = s; }
int set_char_quoting(quoting_options*, char, int) { return 0; }
std::string quotearg_string(const char* text, size_t len, const quoting_options*) { return std::string(text, len); }
size_t quotearg_buffer(char* buf, size_t size, const char* text, size_t len, const quoting_options* o) {
  std::string s = quotearg_string(text, len, o);
  if (size) { size_t n = s.size() < size - 1 ? s.size() : size - 1; std::memcpy(buf, s.data(), n); buf[n] = 0; }
  return s.size();
}
const char* quotearg_n(int slot, const char* text) { return (slots[slot & 7] = text).c_str(); }
const char* quotearg(const char* text) { return quotearg_n(0, text); }
const char* quotearg_colon(const char* text) { return quotearg_n(0, text); }
const char* quotearg_n_style(int slot, quoting_style, const char* text) { return quotearg_n(slot, text); }
const char* quote_n(int slot, const char* text) { return (slots[slot & 7] = std::string("'") + text + "'").c_str(); }
const char* quote(const char* text) { return quote_n(0, text); }
void pelk_set_quoting_style(const char*) {}
const char* const quoting_style_args[] = {"literal", "shell", "shell-always", "c", "c-maybe", "escape", "locale", "clocale", nullptr};
void pelk_list_quoting_styles(std::string& out, const char* prefix) {
  for (int i = 0; quoting_style_args[i]; i++) out += std::string(prefix) + quoting_style_args[i] + "\n";
}
