// UTF-8 decoding as the .env loader judges characters, and the quoting used
// in its error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace extraer::detail {

struct DecodedChar {
  char32_t cp;   // U+FFFD when !valid
  size_t width;  // 1 when !valid
  bool valid;
};

// Decodes the character starting at s[pos] (pos < s.size()). A byte that does
// not begin a well-formed UTF-8 sequence (overlong forms, surrogates, code
// points above U+10FFFF, truncated sequences, stray continuation bytes) is one
// invalid character of width 1, and the next byte starts a new character.
DecodedChar DecodeUtf8At(std::string_view s, size_t pos);

// Appends the UTF-8 encoding of a code point (cp <= U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

// The text between double quotes with escapes: \" and \\; \a \b \f \n \r \t
// \v; \xHH for the other controls below the space, for U+007F and for every
// byte outside a well-formed sequence; \uHHHH / \UHHHHHHHH for any other
// character that is not printable; printable characters as they are.
std::string QuoteText(std::string_view s);

}  // namespace extraer::detail
