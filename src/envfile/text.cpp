/*
 * Builds the quoted text in one pass: each turn decodes at pos, and the first test that fits, from
 * malformed byte down to code point size, picks the output.
 */
#include "envfile/text.h"

#include <cstdint>

#include "envfile/unicode_tables.h"

namespace extraer::detail {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  const auto hex = [&out](uint32_t v, int digits) {
    // Highest digit first, zero-padded: 0x1B with 2 digits uses shifts 4 and 0 and gives 1b.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
  };
  for (size_t pos = 0; pos < s.size();) {
    DecodedChar c = DecodeUtf8At(s, pos);
    if (!c.valid) {
      out += "\\x";
      hex(static_cast<uint8_t>(s[pos]), 2);
      // One byte only, so a well-formed character right after a bad byte is still decoded.
      pos += 1;
      continue;
    }
    std::string_view raw = s.substr(pos, c.width);
    pos += c.width;
    char32_t cp = c.cp;
    // Tested before printability, since both characters are printable and would otherwise go out
    // unescaped.
    if (cp == U'"' || cp == U'\\') {
      out += '\\';
      out += raw;
      continue;
    }
    if (IsPrintableCodePoint(cp)) {
      out += raw;
      continue;
    }
    switch (cp) {
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\v': out += "\\v"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      hex(cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      hex(cp, 4);
    } else {
      out += "\\U";
      hex(cp, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace extraer::detail
