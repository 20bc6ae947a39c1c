#include <gtest/gtest.h>

#include <string>

#include "kuv/json.h"

namespace {

std::string quoted(const std::string& text) {
  std::string out;
  json_append_string(out, text);
  return out;
}

TEST(JsonString, EscapesWhatJsonRequiresAndBytesThatAreNotUtf8) {
  struct {
    std::string text;
    std::string json;
  } const cases[] = {
      {"", R"("")"},
      {"plain/name.txt", R"("plain/name.txt")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0here", 8), R"("nul\u0000here")"},
      // Valid UTF-8 of two, three and four bytes stays as it is.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // A lone byte, a cut sequence, an overlong form, a surrogate, a code
      // point beyond U+10FFFF: each byte on its own.
      {"n\xff", R"("n\udcff")"},
      {"\xc3", R"("\udcc3")"},
      {"\xe2\x82x", R"("\udce2\udc82x")"},
      {"\xc0\xaf", R"("\udcc0\udcaf")"},
      {"\xe0\x80\xaf", R"("\udce0\udc80\udcaf")"},
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
      {"\x80\xc3\xa9", "\"\\udc80\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.json) << c.text;
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "{\"name\":";
  json_append_string(out, "x");
  EXPECT_EQ(out, "{\"name\":\"x\"");
}

}  // namespace
