#include "rar/reader/names.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/utf8.h"

namespace extraer::rar::detail {
namespace {

uint8_t ByteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The format's compact Unicode form: a high byte shared by the name, then
// flag bytes whose 2-bit codes say how each following code unit is made
// (low byte only, low byte + shared high byte, a full 16-bit unit, or a run
// copied from the byte name with an optional correction). At most
// byteName.size() units; stops when the encoded bytes run out.
std::vector<uint16_t> DecodeUnicodeName(std::string_view byteName, std::string_view enc) {
  std::vector<uint16_t> units;
  const size_t maxUnits = byteName.size();
  size_t pos = 0;
  if (enc.empty()) return units;
  const uint16_t high = static_cast<uint16_t>(ByteAt(enc, pos++) << 8);
  unsigned flags = 0;
  int flagBits = 0;
  while (pos < enc.size() && units.size() < maxUnits) {
    if (flagBits == 0) {
      flags = ByteAt(enc, pos++);
      flagBits = 8;
    }
    switch (flags >> 6) {
      case 0:
        if (pos >= enc.size()) return units;
        units.push_back(ByteAt(enc, pos++));
        break;
      case 1:
        if (pos >= enc.size()) return units;
        units.push_back(static_cast<uint16_t>(ByteAt(enc, pos++) | high));
        break;
      case 2:
        if (pos + 1 >= enc.size()) return units;
        units.push_back(static_cast<uint16_t>(ByteAt(enc, pos) | (ByteAt(enc, pos + 1) << 8)));
        pos += 2;
        break;
      case 3: {
        if (pos >= enc.size()) return units;
        unsigned length = ByteAt(enc, pos++);
        if (length & 0x80) {
          if (pos >= enc.size()) return units;
          uint8_t correction = ByteAt(enc, pos++);
          for (length = (length & 0x7F) + 2; length > 0 && units.size() < maxUnits; --length) {
            uint8_t b = static_cast<uint8_t>(static_cast<uint8_t>(byteName[units.size()]) + correction);
            units.push_back(static_cast<uint16_t>(b | high));
          }
        } else {
          for (length += 2; length > 0 && units.size() < maxUnits; --length) {
            units.push_back(static_cast<uint8_t>(byteName[units.size()]));
          }
        }
        break;
      }
    }
    flags = (flags << 2) & 0xFF;
    flagBits -= 2;
  }
  return units;
}

// Whether text is a decimal integer (optional sign) within int64; *value set.
bool ParseInt64(std::string_view text, long long* value) {
  if (text.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  unsigned long long acc = 0;
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (acc > (limit - d) / 10) return false;
    acc = acc * 10 + d;
  }
  *value = neg ? static_cast<long long>(0 - acc) : static_cast<long long>(acc);
  return true;
}

}  // namespace

std::string Rar4EntryName(std::string_view field, bool unicodeFlag, bool versionFlag) {
  std::string name;
  size_t zero = field.find('\0');
  if (!unicodeFlag || zero == std::string_view::npos) {
    name.assign(field);
  } else if (field.size() - zero - 1 >= 2) {
    std::vector<uint16_t> units = DecodeUnicodeName(field.substr(0, zero), field.substr(zero + 1));
    AppendUtf16AsUtf8(units.data(), units.size(), name);
  }
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (versionFlag && name.size() > 1) {
    size_t semi = name.rfind(';');
    if (semi != std::string::npos && semi >= 1) {
      long long v = 0;
      if (ParseInt64(std::string_view(name).substr(semi + 1), &v) && v >= 0) name.resize(semi);
    }
  }
  return name;
}

}  // namespace extraer::rar::detail
