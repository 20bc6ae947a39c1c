// Quoting styles.
#include "kuv/quotearg.h"

#include <array>
#include <bitset>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <memory>
#include <vector>

// Printable ASCII other than the backslash: the bytes an escaping style
// copies as they stand unless they are quoted characters or quote texts.
static constexpr bool plain_ascii(unsigned c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

static constexpr std::array<bool, 256> plain_ascii_table() {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; c++) t[c] = plain_ascii(c);
  return t;
}

struct quoting_options {
  quoting_style style = escape_quoting_style;
  int flags = 0;
  std::bitset<256> quote_these_too;
  // plain_ascii() less quote_these_too, kept in step by set_char_quoting.
  std::array<bool, 256> plain = plain_ascii_table();
  std::string left_quote;
  std::string right_quote;
};

static quoting_options default_options;

// Entries follow the order of enum quoting_style, so an index is also the style's value: "c-maybe"
// at 4 is c_maybe_quoting_style. The custom style comes last in the enum and has no name here;
// nullptr stands at its index.
const char* const quoting_style_args[] = {"literal", "shell",  "shell-always", "c",       "c-maybe",
                                          "escape",  "locale", "clocale",      nullptr};

quoting_options* default_quoting_options() { return &default_options; }

quoting_options* clone_quoting_options(const quoting_options* o) {
  return new quoting_options(o ? *o : default_options);
}

quoting_options* new_quoting_options(quoting_style s) {
  quoting_options* o = new quoting_options;
  o->style = s;
  return o;
}

void free_quoting_options(quoting_options* o) { delete o; }

// Returns a reference to the shared record for null, so a setter called with null changes the
// defaults for later calls.
static quoting_options& options_or_default(quoting_options* o) { return o ? *o : default_options; }

quoting_style get_quoting_style(const quoting_options* o) { return (o ? *o : default_options).style; }

void set_quoting_style(quoting_options* o, quoting_style s) { options_or_default(o).style = s; }

int set_quoting_flags(quoting_options* o, int flags) {
  quoting_options& q = options_or_default(o);
  int old = q.flags;
  q.flags = flags;
  return old;
}

int set_char_quoting(quoting_options* o, char c, int on) {
  quoting_options& q = options_or_default(o);
  size_t bit = static_cast<unsigned char>(c);
  int old = q.quote_these_too[bit];
  q.quote_these_too[bit] = on != 0;
  q.plain[bit] = !on && plain_ascii(static_cast<unsigned>(bit));
  return old;
}

void set_custom_quoting(quoting_options* o, const char* left, const char* right) {
  quoting_options& q = options_or_default(o);
  q.style = custom_quoting_style;
  // The texts are copied, so the caller's buffers need not outlive the call. Null becomes an empty
  // quote, and an empty right quote switches off the search for it in quote_escaped.
  q.left_quote = left ? left : "";
  q.right_quote = right ? right : "";
}

// One character of the input: its length in bytes and whether it prints.
// Bytes that do not form a valid character are taken one at a time as
// unprintable; a sequence cut short by the end of the text is unprintable
// as a whole.
struct char_info {
  size_t len;
  bool printable;
};

// Needs n of at least 1, as s[0] is read at once. The caller passes the same state through a whole
// text, so that encodings with shift states decode correctly.
static char_info next_char(const unsigned char* s, size_t n, mbstate_t& state) {
  unsigned char c = s[0];
  if (c < 0x80 || MB_CUR_MAX == 1) return {1, isprint(c) != 0};
  wchar_t wc;
  size_t r = mbrtowc(&wc, reinterpret_cast<const char*>(s), n, &state);
  // After an encoding error the conversion state is unspecified, so it is cleared before decoding
  // resumes at the next byte.
  if (r == static_cast<size_t>(-1)) {
    state = mbstate_t{};
    return {1, false};
  }
  // All n remaining bytes form the start of a character that never ends. Returning n finishes the
  // caller's loop.
  if (r == static_cast<size_t>(-2)) {
    state = mbstate_t{};
    return {n, false};
  }
  // mbrtowc reports a null character as length 0, which would leave the callers' loops standing
  // still.
  if (r == 0) r = 1;
  return {r, iswprint(static_cast<wint_t>(wc)) != 0};
}

// --- shell styles ---------------------------------------------------------

static bool shell_special(unsigned char c, size_t i, size_t n) {
  switch (c) {
    case ' ': case '!': case '"': case '$': case '&': case '(': case ')': case '*':
    case ';': case '<': case '=': case '>': case '[': case '^': case '`': case '|':
    case '\'': case '?': case '\t': case '\n': case '\r':
    // A backslash would be taken by the shell as an escape, so it needs
    // the quotes as much as the characters above.
    case '\\':
      return true;
    // These matter to the shell only at the start of a word: "#a" gets quotes, "a#b" does not.
    case '#': case '~':
      return i == 0;
    // A brace counts only when it is the whole text, so "{" is quoted and "a{b" is not.
    case '{': case '}':
      return n == 1;
    default:
      return false;
  }
}

static bool shell_needs_quotes(const unsigned char* s, size_t n, const quoting_options& o) {
  // Without quotes an empty name would vanish from a command line; with them it stays an argument,
  // ''.
  if (n == 0) return true;
  mbstate_t state{};
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80 || MB_CUR_MAX == 1) {
      if (shell_special(c, i, n) || o.quote_these_too[c]) return true;
      i++;
      continue;
    }
    char_info ci = next_char(s + i, n - i, state);
    // A stray byte is a character of its own, and may be a quoted one.
    if (ci.len == 1 && o.quote_these_too[c]) return true;
    // In some encodings the later bytes of a character may be ones the
    // shell treats specially.
    if (ci.len > 1)
      for (size_t k = 1; k < ci.len; k++)
        if (strchr("[\\^`|", s[i + k]) && s[i + k]) return true;
    i += ci.len;
  }
  return false;
}

static void quote_shell(std::string& out, const unsigned char* s, size_t n,
                        const quoting_options& o, bool elide_quotes) {
  bool drop_nul = o.flags & QA_ELIDE_NULL_BYTES;
  if (elide_quotes && !shell_needs_quotes(s, n, o)) {
    for (size_t i = 0; i < n; i++)
      if (s[i] || !drop_nul) out += static_cast<char>(s[i]);
    return;
  }
  // Within single quotes the shell treats only the single quote as special. It is written by
  // closing the quotes, adding an escaped quote and opening them again: it's becomes 'it'\''s'.
  out += '\'';
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '\'')
      out += "'\\''";
    else if (s[i] || !drop_nul)
      out += static_cast<char>(s[i]);
  }
  out += '\'';
}

// --- escaping styles ------------------------------------------------------

static void octal_escape(std::string& out, unsigned char c) {
  // Three digits are written even for small values, so a digit that follows in the text cannot
  // join the escape. Byte 0xE9 gives \351.
  out += '\\';
  out += static_cast<char>('0' + ((c >> 6) & 7));
  out += static_cast<char>('0' + ((c >> 3) & 7));
  out += static_cast<char>('0' + (c & 7));
}

// Returns 0 for a character without a letter escape. quote_escaped then lets next_char judge it,
// so ESC ends up as \033.
static char control_letter(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

// Writes s with C escapes between lq and rq.  With elide the quotes are
// left out, and the first character that would need an escape makes the
// pass fail (returns false) so the caller can start again with quotes.
static bool quote_escaped(std::string& out, const unsigned char* s, size_t n,
                          const quoting_options& o, const std::string& lq, const std::string& rq,
                          bool elide, bool trigraphs) {
  bool drop_nul = o.flags & QA_ELIDE_NULL_BYTES;
  // The bytes copied as they stand, less those that may start a trigraph
  // or the closing quote.
  std::array<bool, 256> plain = o.plain;
  if (trigraphs) plain['?'] = false;
  if (!rq.empty()) plain[static_cast<unsigned char>(rq[0])] = false;
  if (!elide) out += lq;
  mbstate_t state{};
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c == 0) {
      i++;
      if (drop_nul) continue;
      if (elide) return false;
      // Keep a following digit from being read as part of the escape.
      out += i < n && isdigit(s[i]) ? "\\000" : "\\0";
      continue;
    }
    if (char letter = control_letter(c)) {
      if (elide) return false;
      out += '\\';
      out += letter;
      i++;
      continue;
    }
    if (c == '\\') {
      out += elide ? "\\" : "\\\\";
      i++;
      continue;
    }
    if (!rq.empty() && n - i >= rq.size() && memcmp(s + i, rq.data(), rq.size()) == 0) {
      if (elide) return false;
      out += '\\';
      out += rq;
      i += rq.size();
      continue;
    }
    if (trigraphs && c == '?' && n - i >= 3 && s[i + 1] == '?' && s[i + 2] &&
        strchr("!'()-/<=>", s[i + 2])) {
      if (elide) return false;
      out += '?';
      out += rq;
      out += lq;
      out += '?';
      i += 2;
      continue;
    }
    // A run of printable ASCII that needs no escape is copied as it stands:
    // it is most of most names.
    if (plain[c]) {
      size_t j = i + 1;
      while (j < n && plain[s[j]]) j++;
      out.append(reinterpret_cast<const char*>(s + i), j - i);
      i = j;
      continue;
    }
    char_info ci = next_char(s + i, n - i, state);
    if (!ci.printable) {
      if (elide) return false;
      for (size_t k = 0; k < ci.len; k++) octal_escape(out, s[i + k]);
      i += ci.len;
      continue;
    }
    if (ci.len == 1 && o.quote_these_too[c]) {
      if (elide) return false;
      out += '\\';
      out += static_cast<char>(c);
      i++;
      continue;
    }
    out.append(reinterpret_cast<const char*>(s + i), ci.len);
    i += ci.len;
  }
  if (!elide) out += rq;
  return true;
}

static void quote_into(std::string& out, const unsigned char* s, size_t n,
                       const quoting_options& o) {
  bool elide = o.flags & QA_ELIDE_OUTER_QUOTES;
  std::string lq, rq;
  switch (o.style) {
    case literal_quoting_style:
      for (size_t i = 0; i < n; i++)
        if (s[i] || !(o.flags & QA_ELIDE_NULL_BYTES)) out += static_cast<char>(s[i]);
      return;
    // This style leaves out needless quotes whatever the flags say; shell-always does so only
    // under QA_ELIDE_OUTER_QUOTES.
    case shell_quoting_style:
      quote_shell(out, s, n, o, true);
      return;
    case shell_always_quoting_style:
      quote_shell(out, s, n, o, elide);
      return;
    case c_maybe_quoting_style:
      elide = true;
      [[fallthrough]];
    case c_quoting_style:
    case clocale_quoting_style:
      lq = rq = "\"";
      break;
    case escape_quoting_style:
      // There are no quotes to leave out, and an eliding pass would leave the backslash in a\b
      // single, so the flag is overridden.
      elide = false;
      break;
    case locale_quoting_style:
      lq = "`";
      rq = "'";
      break;
    case custom_quoting_style:
      lq = o.left_quote;
      rq = o.right_quote;
      break;
  }
  bool trigraphs = (o.flags & QA_SPLIT_TRIGRAPHS) &&
                   (o.style == c_quoting_style || o.style == c_maybe_quoting_style);
  // A failed eliding pass leaves partial output behind. Cutting back to start removes it but keeps
  // what out held before; the second pass runs without elide and cannot fail.
  size_t start = out.size();
  if (quote_escaped(out, s, n, o, lq, rq, elide, trigraphs)) return;
  out.resize(start);
  quote_escaped(out, s, n, o, lq, rq, false, trigraphs);
}

std::string quotearg_string(const char* text, size_t len, const quoting_options* o) {
  // Callers quote a name while reporting the error number of a failed call:
  // judging multibyte characters must not change it.
  int saved_errno = errno;
  // The SIZE_MAX form needs a NUL-terminated text; with an explicit length NUL bytes are ordinary
  // input.
  if (len == SIZE_MAX) len = strlen(text);
  std::string out;
  out.reserve(len + 2);
  quote_into(out, reinterpret_cast<const unsigned char*>(text), len, o ? *o : default_options);
  errno = saved_errno;
  return out;
}

size_t quotearg_buffer(char* buf, size_t size, const char* text, size_t len,
                       const quoting_options* o) {
  std::string s = quotearg_string(text, len, o);
  if (size) {
    size_t n = s.size() < size ? s.size() : size;
    memcpy(buf, s.data(), n);
    // The terminator is written only if it fits: a 5-byte result in a 5-byte buffer has none, in a
    // 6-byte buffer it has. A return value of size or more tells the caller that no NUL was
    // written.
    if (n < size) buf[n] = '\0';
  }
  return s.size();
}

// --- result slots ---------------------------------------------------------

// Each slot owns its string, so a result stays valid until its own slot
// is used again, however many slots are added meanwhile.
static std::vector<std::unique_ptr<std::string>> slots;

static std::string& slot_text(int slot) {
  if (slot < 0) abort();
  size_t k = static_cast<size_t>(slot);
  if (k >= slots.size()) slots.resize(k + 1);
  if (!slots[k]) slots[k] = std::make_unique<std::string>();
  return *slots[k];
}

const char* quotearg_n_options(int slot, const char* text, size_t len, const quoting_options* o) {
  // Quoted straight into the slot, whose room is kept from its last use.
  int saved_errno = errno;
  if (len == SIZE_MAX) len = strlen(text);
  std::string& out = slot_text(slot);
  // The text may be the slot's own last result.
  std::less_equal<const char*> le;
  if (le(out.data(), text) && le(text, out.data() + out.capacity())) {
    out = quotearg_string(text, len, o);
    errno = saved_errno;
    return out.c_str();
  }
  out.clear();
  quote_into(out, reinterpret_cast<const unsigned char*>(text), len, o ? *o : default_options);
  errno = saved_errno;
  return out.c_str();
}

const char* quotearg_n(int slot, const char* text) {
  return quotearg_n_options(slot, text, SIZE_MAX, &default_options);
}

const char* quotearg(const char* text) { return quotearg_n(0, text); }

const char* quotearg_n_mem(int slot, const char* text, size_t len) {
  return quotearg_n_options(slot, text, len, &default_options);
}

const char* quotearg_n_colon(int slot, const char* text) {
  quoting_options o = default_options;
  set_char_quoting(&o, ':', 1);
  return quotearg_n_options(slot, text, SIZE_MAX, &o);
}

const char* quotearg_colon(const char* text) { return quotearg_n_colon(0, text); }

const char* quotearg_n_style(int slot, quoting_style s, const char* text) {
  quoting_options o;
  o.style = s;
  return quotearg_n_options(slot, text, SIZE_MAX, &o);
}

const char* quote_n(int slot, const char* text) {
  return quotearg_n_style(slot, locale_quoting_style, text);
}

const char* quote(const char* text) { return quote_n(0, text); }

void pelk_list_quoting_styles(std::string& out, const char* prefix) {
  for (int i = 0; quoting_style_args[i]; i++) {
    out += prefix;
    out += quoting_style_args[i];
    out += '\n';
  }
}
