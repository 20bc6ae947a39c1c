// Quoting of names for listings and messages.
#pragma once

#include <cstddef>
#include <string>

enum quoting_style {
  literal_quoting_style,
  shell_quoting_style,
  shell_always_quoting_style,
  c_quoting_style,
  c_maybe_quoting_style,
  escape_quoting_style,
  locale_quoting_style,
  clocale_quoting_style,
};

struct quoting_options;

// The default options (used when a function is given nullptr).
quoting_options* default_quoting_options();
// A copy of o (or of the defaults); the caller owns it.
quoting_options* clone_quoting_options(const quoting_options* o);
void free_quoting_options(quoting_options* o);
quoting_style get_quoting_style(const quoting_options* o);
void set_quoting_style(quoting_options* o, quoting_style s);
// Turns quoting of character c on or off; returns the previous setting.
int set_char_quoting(quoting_options* o, char c, int on);

// Quotes text[0..len) into buf (at most size bytes, NUL-terminated when room
// is left); returns the length the full result needs.
size_t quotearg_buffer(char* buf, size_t size, const char* text, size_t len,
                       const quoting_options* o);
std::string quotearg_string(const char* text, size_t len, const quoting_options* o);

// The returned texts live in numbered slots that are reused by later calls
// with the same slot number.
const char* quotearg_n(int slot, const char* text);
const char* quotearg(const char* text);                  // default style, slot 0
const char* quotearg_colon(const char* text);            // default style plus ':'
const char* quotearg_n_style(int slot, quoting_style s, const char* text);
const char* quote_n(int slot, const char* text);         // "locale" style
const char* quote(const char* text);                     // quote_n(0, ...)

// --quoting-style NAME: sets the default style; an unknown name is fatal.
void pelk_set_quoting_style(const char* name);
// Appends prefix, name and "\n" for each style name, in table order.
void pelk_list_quoting_styles(std::string& out, const char* prefix);
// The style names in table order, ended by nullptr.
extern const char* const quoting_style_args[];
