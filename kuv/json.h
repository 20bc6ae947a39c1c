// Text as JSON strings.
//
// A name may hold any byte, and JSON strings hold Unicode text.  Valid
// UTF-8 is copied as it is; every byte that is not part of a valid UTF-8
// sequence (0x80 to 0xFF) is written as the escape \udcXX, XX being the
// byte in hexadecimal: the lone low surrogates U+DC80 to U+DCFF, which no
// valid UTF-8 text holds, so the original bytes can always be recovered.
// The quotation mark, the backslash and the control characters below 0x20
// are escaped as JSON requires.
#pragma once

#include <string>
#include <string_view>

// Appends text to out as a JSON string, with its quotation marks.
void json_append_string(std::string& out, std::string_view text);
