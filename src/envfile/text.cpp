#include "envfile/text.h"

#include <cstdint>

#include "envfile/unicode_tables.h"

namespace extraer::detail {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedChar DecodeUtf8At(std::string_view s, size_t pos) {
  const DecodedChar invalid{kReplacement, 1, false};
  const auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = at(pos);
  if (b0 < 0x80) return {b0, 1, true};
  size_t left = s.size() - pos;
  // The second byte's range depends on the lead byte; that is where overlong
  // forms, surrogates and values above U+10FFFF are ruled out.
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  size_t width;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (left < width) return invalid;
  uint8_t b1 = at(pos + 1);
  if (b1 < lo || b1 > hi) return invalid;
  cp = (cp << 6) | (b1 & 0x3Fu);
  for (size_t i = 2; i < width; ++i) {
    uint8_t b = at(pos + i);
    if (!IsContinuation(b)) return invalid;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, width, true};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string QuoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  const auto hex = [&out](uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
  };
  for (size_t pos = 0; pos < s.size();) {
    DecodedChar c = DecodeUtf8At(s, pos);
    if (!c.valid) {
      out += "\\x";
      hex(static_cast<uint8_t>(s[pos]), 2);
      pos += 1;
      continue;
    }
    std::string_view raw = s.substr(pos, c.width);
    pos += c.width;
    char32_t cp = c.cp;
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
