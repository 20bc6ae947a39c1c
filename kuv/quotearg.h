// Quoting of names for listings and messages.
//
// A name may hold any byte.  Before it is printed it is rewritten in a
// quoting style so that the output stays on one line and shows control
// characters visibly.  Multibyte characters are decoded in the current
// locale and judged printable or not as a whole.
#pragma once

#include <cstddef>
#include <string>

enum quoting_style {
  literal_quoting_style,      // the name as it is
  shell_quoting_style,        // shell-always, without quotes when none are needed
  shell_always_quoting_style, // single quotes; ' becomes '\''
  c_quoting_style,            // double quotes and C escapes
  c_maybe_quoting_style,      // c, without quotes and escapes when none are needed
  escape_quoting_style,       // C escapes, no quotes
  locale_quoting_style,       // C escapes between ` and '
  clocale_quoting_style,      // C escapes between double quotes
  custom_quoting_style,       // C escapes between two given texts (not user-selectable)
};

// Flags of a quoting options record.
inline constexpr int QA_ELIDE_NULL_BYTES = 1;   // drop NUL bytes
inline constexpr int QA_ELIDE_OUTER_QUOTES = 2; // omit the quotes when not needed
inline constexpr int QA_SPLIT_TRIGRAPHS = 4;    // keep "??X" from reading as a trigraph

struct quoting_options;

// The default options (used when a function is given nullptr).
quoting_options* default_quoting_options();
// A copy of o (or of the defaults); release it with free_quoting_options.
quoting_options* clone_quoting_options(const quoting_options* o);
// Fresh options of style s, with no flags and no extra characters; the caller owns them.
quoting_options* new_quoting_options(quoting_style s);
void free_quoting_options(quoting_options* o);
quoting_style get_quoting_style(const quoting_options* o);
void set_quoting_style(quoting_options* o, quoting_style s);
// Sets the QA_* flags; returns the previous ones.
int set_quoting_flags(quoting_options* o, int flags);
// Turns quoting of character c on or off; returns the previous setting.
// Quoted characters get a backslash in the escaping styles and force the
// quotes in the "shell" style.
int set_char_quoting(quoting_options* o, char c, int on);
// Selects the custom style with the given left and right quote texts.
void set_custom_quoting(quoting_options* o, const char* left, const char* right);

// Quotes text[0..len) (len SIZE_MAX: up to the NUL) into buf, writing at
// most size bytes and a NUL when room is left; returns the length of the
// whole result, without the NUL.
size_t quotearg_buffer(char* buf, size_t size, const char* text, size_t len,
                       const quoting_options* o);
// The same into a string (len SIZE_MAX: up to the NUL).
std::string quotearg_string(const char* text, size_t len, const quoting_options* o);

// The returned texts live in numbered slots; the next call with the same
// slot reuses the buffer, so use at most one result per slot at a time.
const char* quotearg_n(int slot, const char* text);       // default options
const char* quotearg(const char* text);                   // quotearg_n(0, ...)
const char* quotearg_n_mem(int slot, const char* text, size_t len);
// The default options plus ':' among the quoted characters: for the file
// name that starts a diagnostic.
const char* quotearg_n_colon(int slot, const char* text);
const char* quotearg_colon(const char* text);             // slot 0
// The style alone, without the default flags and quoted characters.
const char* quotearg_n_style(int slot, quoting_style s, const char* text);
const char* quotearg_n_options(int slot, const char* text, size_t len, const quoting_options* o);
// The plain "locale" style: for names inside sentences.
const char* quote_n(int slot, const char* text);
const char* quote(const char* text);                      // quote_n(0, ...)

// --quoting-style NAME: sets the default style by its exact name; an
// unknown name is fatal.  Defined with the archiver's diagnostics
// (lib/quoting.cpp), since this library cannot report fatal errors.
void pelk_set_quoting_style(const char* name);
// Appends prefix, name and "\n" for each style name, in table order.
void pelk_list_quoting_styles(std::string& out, const char* prefix);
// The user-selectable style names in table order, ended by nullptr.
extern const char* const quoting_style_args[];
