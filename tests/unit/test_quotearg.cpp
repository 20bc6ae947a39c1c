/*
 * Checks the quoting of names byte by byte: in each user style and with custom quotes, in the C
 * and a UTF-8 locale, and with flags, extra quoted characters and explicit lengths. Many cases go
 * through styled(), which works on its own copy of the options; the others call quotearg and its
 * relatives directly. Setters given a null pointer change the process-wide defaults, so the
 * fixture restores those and the locale on both sides of each test. Functions that return a
 * pointer keep their text in numbered slots, and a later call on the same slot replaces it.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "kuv/progname.h"
#include "kuv/quotearg.h"

namespace {

// Every test starts from the start-up defaults in the C locale and leaves
// them so.
class Quoting : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    setlocale(LC_ALL, "C");
    set_quoting_style(nullptr, escape_quoting_style);
    set_quoting_flags(nullptr, 0);
    // Extra quoted characters are kept per byte value, so all 256 are cleared, including high ones
    // such as 0xff.
    for (int c = 0; c < 256; c++) set_char_quoting(nullptr, static_cast<char>(c), 0);
  }
};

// The style and flags are set on a clone, so the defaults stay as the test left them. Passing the
// size along with the data lets null bytes inside the text be tested.
std::string styled(quoting_style s, const std::string& text, int flags = 0) {
  quoting_options* o = clone_quoting_options(nullptr);
  set_quoting_style(o, s);
  set_quoting_flags(o, flags);
  std::string out = quotearg_string(text.data(), text.size(), o);
  free_quoting_options(o);
  return out;
}

// One input through every user style, in table order:
// literal, shell, shell-always, c, c-maybe, escape, locale, clocale.
struct style_case {
  std::string input;
  std::string out[8];
};

void check_all_styles(const style_case& c) {
  // The number s serves as enum value, as index into the expected outputs and as index into
  // quoting_style_args, so all three must keep the same order.
  for (int s = 0; s < 8; s++)
    EXPECT_EQ(styled(static_cast<quoting_style>(s), c.input), c.out[s])
        << "style " << quoting_style_args[s] << " input " << ::testing::PrintToString(c.input);
}

// Nothing can be escaped inside shell single quotes, so it's closes them, adds \' and opens them
// again: 'it'\''s'. The c-maybe style adds its double quotes only when a byte needs them; a
// backslash alone does not, so a\b stays bare. In the C locale the two bytes of an accented e are
// not printable and become \303\251.
TEST_F(Quoting, EveryStyleOverTrickyNamesInTheCLocale) {
  const style_case cases[] = {
      {"", {"", "''", "''", "\"\"", "", "", "`'", "\"\""}},
      {"abc", {"abc", "abc", "'abc'", "\"abc\"", "abc", "abc", "`abc'", "\"abc\""}},
      {"a b", {"a b", "'a b'", "'a b'", "\"a b\"", "a b", "a b", "`a b'", "\"a b\""}},
      {"it's", {"it's", "'it'\\''s'", "'it'\\''s'", "\"it's\"", "it's", "it's", "`it\\'s'", "\"it's\""}},
      {"say \"hi\"",
       {"say \"hi\"", "'say \"hi\"'", "'say \"hi\"'", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\"",
        "say \"hi\"", "`say \"hi\"'", "\"say \\\"hi\\\"\""}},
      {"a\\b", {"a\\b", "'a\\b'", "'a\\b'", "\"a\\\\b\"", "a\\b", "a\\\\b", "`a\\\\b'", "\"a\\\\b\""}},
      {"a\nb", {"a\nb", "'a\nb'", "'a\nb'", "\"a\\nb\"", "\"a\\nb\"", "a\\nb", "`a\\nb'", "\"a\\nb\""}},
      {"\t\r\a\b\v\f",
       {"\t\r\a\b\v\f", "'\t\r\a\b\v\f'", "'\t\r\a\b\v\f'", "\"\\t\\r\\a\\b\\v\\f\"",
        "\"\\t\\r\\a\\b\\v\\f\"", "\\t\\r\\a\\b\\v\\f", "`\\t\\r\\a\\b\\v\\f'",
        "\"\\t\\r\\a\\b\\v\\f\""}},
      // Other controls are not shell specials; in the escaping styles they
      // are octal escapes.
      {"\x01x\x7f", {"\x01x\x7f", "\x01x\x7f", "'\x01x\x7f'", "\"\\001x\\177\"", "\"\\001x\\177\"",
                     "\\001x\\177", "`\\001x\\177'", "\"\\001x\\177\""}},
      {"caf\xc3\xa9", {"caf\xc3\xa9", "caf\xc3\xa9", "'caf\xc3\xa9'", "\"caf\\303\\251\"",
                       "\"caf\\303\\251\"", "caf\\303\\251", "`caf\\303\\251'",
                       "\"caf\\303\\251\""}},
      {"%+,-./09:AZaz]_@", {"%+,-./09:AZaz]_@", "%+,-./09:AZaz]_@", "'%+,-./09:AZaz]_@'",
                            "\"%+,-./09:AZaz]_@\"", "%+,-./09:AZaz]_@", "%+,-./09:AZaz]_@",
                            "`%+,-./09:AZaz]_@'", "\"%+,-./09:AZaz]_@\""}},
  };
  for (const style_case& c : cases) check_all_styles(c);
}

// Position matters for some characters: # and ~ force quotes only at the start, and a brace only
// when it is the whole name. The others force them anywhere.
TEST_F(Quoting, ShellStyleQuotesOnlyWhenTheShellWould) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain-name.txt", "plain-name.txt"},
      {"#a", "'#a'"}, {"a#", "a#"}, {"~x", "'~x'"}, {"x~", "x~"},
      {"{", "'{'"}, {"}", "'}'"}, {"{a}", "{a}"},
      {"a?", "'a?'"}, {"a*", "'a*'"}, {"a=b", "'a=b'"}, {"$x", "'$x'"}, {"a|b", "'a|b'"},
      {"a\rb", "'a\rb'"}, {"a\tb", "'a\tb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(styled(shell_quoting_style, c.in), c.out) << c.in;
}

// A printable multibyte character passes through whole. Bytes that form no character, or an
// unprintable one, are escaped one at a time, so U+0085, stored as c2 85, becomes \302\205. Such
// an escape also makes c-maybe add its quotes.
TEST_F(Quoting, MultibyteCharactersAreJudgedByTheLocale) {
  // Without this locale the rows below would mean nothing, so the test stops here if it cannot be
  // set.
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  // The shell style writes such bytes as they are.
  const struct {
    const char* in;
    const char* escape;
    const char* c_maybe;
    const char* shell;
  } cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac 1", "\xe2\x82\xac 1", "\xe2\x82\xac 1", "'\xe2\x82\xac 1'"},
      {"a\xff" "b", "a\\377b", "\"a\\377b\"", "a\xff" "b"},              // not UTF-8 at all
      {"a\xc3", "a\\303", "\"a\\303\"", "a\xc3"},                       // cut short at the end
      {"\xc3" "x", "\\303x", "\"\\303x\"", "\xc3" "x"},                  // bad continuation byte
      {"x\xc2\x85y", "x\\302\\205y", "\"x\\302\\205y\"", "x\xc2\x85y"}, // valid, unprintable (U+0085)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(styled(escape_quoting_style, c.in), c.escape) << c.in;
    EXPECT_EQ(styled(c_maybe_quoting_style, c.in), c.c_maybe) << c.in;
    EXPECT_EQ(styled(shell_quoting_style, c.in), c.shell) << c.in;
  }
  // A quoted byte forces the shell quotes when it stands alone, not when it
  // is part of a character.
  set_char_quoting(nullptr, '\xff', 1);
  set_char_quoting(nullptr, '\xc3', 1);
  set_quoting_style(nullptr, shell_quoting_style);
  EXPECT_STREQ(quotearg("a\xff"), "'a\xff'");
  EXPECT_STREQ(quotearg("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST_F(Quoting, NulBytesWhenALengthIsGiven) {
  // The lengths are given because the plain constructor would stop at the null byte. The second
  // literal is split since \01 would be read as one octal escape.
  const std::string a0b("a\0b", 3), a01("a\0" "1", 3);
  EXPECT_EQ(styled(escape_quoting_style, a0b), "a\\0b");
  // Before a digit the null byte needs all three octal digits: \0 followed by 1 would read back as
  // the byte 1, so the output is \000 and then 1.
  EXPECT_EQ(styled(escape_quoting_style, a01), "a\\0001");
  EXPECT_EQ(styled(c_maybe_quoting_style, a0b), "\"a\\0b\"");
  EXPECT_EQ(styled(escape_quoting_style, a0b, QA_ELIDE_NULL_BYTES), "ab");
  EXPECT_EQ(styled(shell_always_quoting_style, a0b, QA_ELIDE_NULL_BYTES), "'ab'");
}

TEST_F(Quoting, FlagsAndCustomQuotes) {
  // Outer quotes dropped when not needed turns c into c-maybe, shell-always into shell.
  EXPECT_EQ(styled(c_quoting_style, "ab", QA_ELIDE_OUTER_QUOTES), "ab");
  EXPECT_EQ(styled(c_quoting_style, "a\nb", QA_ELIDE_OUTER_QUOTES), "\"a\\nb\"");
  EXPECT_EQ(styled(shell_always_quoting_style, "ab", QA_ELIDE_OUTER_QUOTES), "ab");
  EXPECT_EQ(styled(c_quoting_style, "?\?/x", QA_SPLIT_TRIGRAPHS), "\"?\"\"?/x\"");
  EXPECT_EQ(styled(c_quoting_style, "?\?/x"), "\"?\?/x\"");

  quoting_options* o = clone_quoting_options(nullptr);
  set_custom_quoting(o, "<<", ">>");
  // The closing quote inside the text is escaped at its first character, so >> becomes \>>. A size
  // of SIZE_MAX means the text runs up to its null byte.
  EXPECT_EQ(quotearg_string("a>>b\n", SIZE_MAX, o), "<<a\\>>b\\n>>");
  free_quoting_options(o);
}

// The colon is escaped with a backslash in the escape style, forces the quotes in the shell style,
// and changes nothing in the literal style, which never escapes.
TEST_F(Quoting, ColonAndExtraCharacters) {
  EXPECT_EQ(std::string(quotearg("a:b")), "a:b");
  EXPECT_EQ(std::string(quotearg_colon("a:b")), "a\\:b");
  set_quoting_style(nullptr, shell_quoting_style);
  EXPECT_EQ(std::string(quotearg_colon("a:b")), "'a:b'");
  set_quoting_style(nullptr, shell_always_quoting_style);
  EXPECT_EQ(std::string(quotearg_colon("a:b")), "'a:b'");
  set_quoting_style(nullptr, literal_quoting_style);
  EXPECT_EQ(std::string(quotearg_colon("a:b")), "a:b");

  // --quote-chars=abc, then --no-quote-chars=b, in the default style.
  set_quoting_style(nullptr, escape_quoting_style);
  for (char c : std::string("abc")) set_char_quoting(nullptr, c, 1);
  EXPECT_EQ(std::string(quotearg("abcd")), "\\a\\b\\cd");
  // The setter returns the previous setting, here the 1 from the loop above.
  EXPECT_EQ(set_char_quoting(nullptr, 'b', 0), 1);
  EXPECT_EQ(std::string(quotearg("abcd")), "\\ab\\cd");
  // They also reach colon quoting, and force the quotes in the shell style.
  EXPECT_EQ(std::string(quotearg_colon("a:")), "\\a\\:");
  set_quoting_style(nullptr, shell_quoting_style);
  EXPECT_EQ(std::string(quotearg("xa")), "'xa'");
}

// The literal style and the marked letter a are set only to show that quote() and quote_n() ignore
// both: the a in the first result has no backslash.
TEST_F(Quoting, QuoteIgnoresTheDefaultsAndSlotsAreIndependent) {
  set_quoting_style(nullptr, literal_quoting_style);
  set_char_quoting(nullptr, 'a', 1);
  const char* first = quote_n(0, "a'b\n");
  const char* second = quote_n(1, "x:y");
  EXPECT_STREQ(first, "`a\\'b\\n'");
  EXPECT_STREQ(second, "`x:y'");
  EXPECT_STREQ(quote("c"), "`c'");
  // The pointer from slot 1 must survive the calls made since. The first pointer is not read
  // again, as its slot may have been reused.
  EXPECT_STREQ(second, "`x:y'");
  EXPECT_STREQ(quotearg_n_style(5, c_quoting_style, "a"), "\"a\"");
  // A slot's result quoted again into the same slot, whole or in part.
  const char* once = quote_n(2, "long enough to be kept out of line");
  // The argument points into the slot that is about to be written, so the result must not be built
  // over, or after releasing, the text being read.
  EXPECT_STREQ(quote_n(2, once), "``long enough to be kept out of line\\''");
  // Adding 1 skips the opening quote, so the input is ab' and its quote is escaped in the result.
  EXPECT_STREQ(quote_n(2, quote_n(2, "ab") + 1), "`ab\\''");
}

TEST_F(Quoting, BufferReportsTheFullLength) {
  char buf[4];
  memset(buf, 'X', sizeof buf);
  // The quoted text a\nbc has five bytes, and the return value counts them all, without a
  // terminator, although only four fit. A caller can use it to size a buffer.
  EXPECT_EQ(quotearg_buffer(buf, sizeof buf, "a\nbc", 4, nullptr), 5u);
  // The four bytes fill the buffer and leave no room for a null byte, so the length is given.
  EXPECT_EQ(std::string(buf, 4), "a\\nb");
  char big[16];
  EXPECT_EQ(quotearg_buffer(big, sizeof big, "a\nbc", SIZE_MAX, nullptr), 5u);
  EXPECT_STREQ(big, "a\\nbc");
}

// Names must match exactly: "C" fails on case and "shell-" because prefixes are not accepted. The
// custom style exists but cannot be chosen by name, since it needs its quotes as well.
TEST_F(Quoting, SettingTheStyleByName) {
  pelk_set_quoting_style("c");
  EXPECT_EQ(get_quoting_style(nullptr), c_quoting_style);
  pelk_set_quoting_style("shell-always");
  EXPECT_EQ(get_quoting_style(nullptr), shell_always_quoting_style);
  // Messages start with the full name given here, while the hint to run --quoting-style=help uses
  // only its last component.
  set_program_name("/some/dir/pelk");
  for (const char* bad : {"help", "C", "shell-", "custom"})
    EXPECT_EXIT(pelk_set_quoting_style(bad), ::testing::ExitedWithCode(2),
                "^/some/dir/pelk: Unknown quoting style `" + std::string(bad) +
                    "'\\. Try `pelk --quoting-style=help' to get a list\\.\n"
                    "/some/dir/pelk: Error is not recoverable: exiting now\n$")
        << bad;
}

} // namespace
