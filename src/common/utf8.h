// UTF-8 decoding and encoding shared by the .env parser, the RAR entry names
// and the RAR password hashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace extraer {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedChar {
  char32_t cp;   // U+FFFD when !valid
  size_t width;  // 1 when !valid
  bool valid;
};

// Decodes the character starting at s[pos] (pos < s.size()). A byte that does
// not begin a well-formed UTF-8 sequence (overlong forms, surrogates, code
// points above U+10FFFF, truncated sequences, stray continuation bytes) is one
// invalid character of width 1, and the next byte starts a new character, so
// decoding always moves forward.
DecodedChar DecodeUtf8At(std::string_view s, size_t pos);

// Appends the UTF-8 encoding of a code point (cp <= U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

// Appends the UTF-8 form of UTF-16 code units; unpaired surrogates become U+FFFD.
void AppendUtf16AsUtf8(const uint16_t* units, size_t count, std::string& out);

}  // namespace extraer
