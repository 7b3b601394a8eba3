/*
 * Converts between UTF-8 bytes and code points, and turns UTF-16 units into UTF-8 by joining
 * surrogate pairs and passing each resulting code point to the UTF-8 encoder. Decoding reads the
 * length from the lead byte, then folds in six bits per following byte. No state is kept between
 * calls, so callers advance by the returned width.
 */
#include "common/utf8.h"

namespace extraer {
namespace {

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedChar DecodeUtf8At(std::string_view s, size_t pos) {
  const DecodedChar invalid{kReplacementChar, 1, false};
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
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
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
  // Must precede the reads below, which have no bounds check of their own.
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

// Surrogate values are not checked here; AppendUtf16AsUtf8 replaces lone ones before calling.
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

void AppendUtf16AsUtf8(const uint16_t* units, size_t count, std::string& out) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      AppendUtf8(out, cp);
      // Skips the low half, which would otherwise also yield a U+FFFD.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacementChar);
    } else {
      AppendUtf8(out, u);
    }
  }
}

}  // namespace extraer
