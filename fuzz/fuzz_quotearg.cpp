// Quotes arbitrary bytes in every style, in the C locale and in a UTF-8
// locale, and checks what the escaping styles promise: the result never
// holds a control character, so a quoted name cannot break a line of a
// listing or a message, and in the C locale it is plain ASCII.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kuv/quotearg.h"

static bool escaping_style(quoting_style s) {
  return s != literal_quoting_style && s != shell_quoting_style &&
         s != shell_always_quoting_style;
}

static void check(bool ok) {
  if (!ok) abort();
}

static void quote_every_style(const char* text, size_t len, bool c_locale, int flags,
                              char extra) {
  for (int s = literal_quoting_style; s <= custom_quoting_style; s++) {
    quoting_style style = static_cast<quoting_style>(s);
    quoting_options* o = clone_quoting_options(nullptr);
    if (style == custom_quoting_style)
      set_custom_quoting(o, "<[", "]>");
    else
      set_quoting_style(o, style);
    set_quoting_flags(o, flags);
    set_char_quoting(o, extra, 1);

    std::string out = quotearg_string(text, len, o);
    // A short buffer gets a prefix of the same result and the full length.
    char small[8];
    size_t n = quotearg_buffer(small, sizeof small, text, len, o);
    check(n == out.size());
    check(memcmp(small, out.data(), n < sizeof small ? n : sizeof small) == 0);
    if (n < sizeof small) check(small[n] == '\0');

    if (style == literal_quoting_style && !(flags & QA_ELIDE_NULL_BYTES))
      check(out == std::string(text, len));
    if (escaping_style(style))
      for (unsigned char c : out) {
        check(c >= 0x20 && c != 0x7f);
        if (c_locale) check(c < 0x80);
      }
    free_quoting_options(o);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int flags = data[0] & (QA_ELIDE_NULL_BYTES | QA_ELIDE_OUTER_QUOTES | QA_SPLIT_TRIGRAPHS);
  char extra = static_cast<char>(data[1]);
  const char* text = reinterpret_cast<const char*>(data + 2);
  size_t len = size - 2;
  std::string nul_ended(text, len);

  for (const char* locale : {"C", "C.UTF-8"}) {
    if (!setlocale(LC_ALL, locale)) continue;
    bool c_locale = strcmp(locale, "C") == 0;
    quote_every_style(text, len, c_locale, flags, extra);
    // The slot functions stop at the first NUL.
    quotearg_colon(nul_ended.c_str());
    const char* q = quote(nul_ended.c_str());
    check(strchr(q, '\n') == nullptr);
    quote_n(3, nul_ended.c_str());
  }
  setlocale(LC_ALL, "C");
  return 0;
}
