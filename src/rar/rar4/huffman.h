// Canonical Huffman decoding tables of the RAR 4 decoder.
//
// Codes are read most significant bit first. The top kRootBits bits of a
// left-aligned 64-bit bit buffer index the root table; a code longer than
// that goes through a subtable hung off its root prefix. All subtables of one
// table have the width 15 - kRootBits, so a lookup is at most two loads and
// the storage is bounded by the symbol count.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace extraer::rar::detail {

inline constexpr unsigned kHuff29MaxLen = 15;

// Entry: bits 0-3 code length (0 = a pattern of no code), bit 4 set for a
// root entry that points to a subtable, bits 16-31 symbol or subtable offset.
inline constexpr uint32_t kHuff29Sub = 0x10;
inline constexpr uint32_t kHuff29Invalid = 0xFFFFu << 16;  // length 0
inline constexpr uint32_t kHuff29BadSymbol = 0xFFFF;

template <unsigned NumSymbols, unsigned RootBits>
class Huff29Table {
 public:
  static_assert(RootBits >= 4 && RootBits < kHuff29MaxLen);
  static constexpr unsigned kSubBits = kHuff29MaxLen - RootBits;
  static constexpr size_t kRootSize = size_t{1} << RootBits;
  // At most one subtable per symbol that is longer than the root.
  static constexpr size_t kSize = kRootSize + (size_t{NumSymbols} << kSubBits);
  static_assert(kSize <= 0x10000, "offsets must fit the entry's 16-bit field");

  // Builds from code lengths 0..15. False when the lengths over-subscribe the
  // code space; an incomplete code is accepted (real archives hold tables
  // with a single symbol), its unused patterns decode to kHuff29BadSymbol.
  bool Build(const uint8_t* lengths);

  // Decodes one symbol from `bits` (at least 15 valid bits, left-aligned) and
  // consumes its code. A bad pattern consumes nothing and returns
  // kHuff29BadSymbol.
  inline uint32_t Decode(uint64_t& bits, unsigned& count) const {
    uint32_t e = Entry(bits);
    unsigned len = e & 15;
    bits <<= len;
    count -= len;
    return e >> 16;
  }

  // The entry of the code at the top of `bits`: symbol << 16 | length. Bits
  // 4-15 are zero, so the entry itself is a shift count of its length.
  inline uint32_t Entry(uint64_t bits) const {
    uint32_t e = entries_[bits >> (64 - RootBits)];
    if (e & kHuff29Sub) [[unlikely]] {
      e = entries_[(e >> 16) + ((bits << RootBits) >> (64 - kSubBits))];
    }
    return e;
  }

 private:
  std::array<uint32_t, kSize> entries_{};
};

template <unsigned NumSymbols, unsigned RootBits>
bool Huff29Table<NumSymbols, RootBits>::Build(const uint8_t* lengths) {
  unsigned counts[kHuff29MaxLen + 1] = {};
  for (unsigned s = 0; s < NumSymbols; ++s) counts[lengths[s] & 15]++;
  counts[0] = 0;
  // Over-subscription check, the first canonical code of each length and
  // where each length's symbols start in canonical order.
  uint32_t next[kHuff29MaxLen + 1] = {};
  unsigned offset[kHuff29MaxLen + 2] = {};
  int32_t left = 1;
  uint32_t code = 0;
  for (unsigned len = 1; len <= kHuff29MaxLen; ++len) {
    left = (left << 1) - static_cast<int32_t>(counts[len]);
    if (left < 0) return false;
    next[len] = code;
    code = (code + counts[len]) << 1;
    offset[len + 1] = offset[len] + counts[len];
  }
  // Symbols in canonical order: by length, then by value.
  uint16_t sorted[NumSymbols];
  for (unsigned s = 0; s < NumSymbols; ++s) {
    unsigned len = lengths[s] & 15;
    if (len != 0) sorted[offset[len]++] = static_cast<uint16_t>(s);
  }
  // Only the root and the subtables in use are ever read: fill just those.
  std::fill(entries_.begin(), entries_.begin() + kRootSize, kHuff29Invalid);
  size_t subUsed = kRootSize;
  unsigned k = 0;
  for (unsigned len = 1; len <= kHuff29MaxLen; ++len) {
    for (unsigned end = k + counts[len]; k < end; ++k) {
      uint32_t s = sorted[k];
      uint32_t c = next[len]++;
      uint32_t entry = (s << 16) | len;
      if (len <= RootBits) {
        uint32_t first = c << (RootBits - len);
        uint32_t n = 1u << (RootBits - len);
        for (uint32_t i = 0; i < n; ++i) entries_[first + i] = entry;
      } else {
        uint32_t prefix = c >> (len - RootBits);
        uint32_t& root = entries_[prefix];
        if (!(root & kHuff29Sub)) {
          // Never more subtables than long symbols, so this stays in range.
          root = (static_cast<uint32_t>(subUsed) << 16) | kHuff29Sub;
          std::fill(entries_.begin() + subUsed, entries_.begin() + subUsed + (size_t{1} << kSubBits),
                    kHuff29Invalid);
          subUsed += size_t{1} << kSubBits;
        }
        uint32_t base = root >> 16;
        uint32_t rest = len - RootBits;
        uint32_t low = c & ((1u << rest) - 1);
        uint32_t first = low << (kSubBits - rest);
        uint32_t n = 1u << (kSubBits - rest);
        for (uint32_t i = 0; i < n; ++i) entries_[base + first + i] = entry;
      }
    }
  }
  return true;
}

}  // namespace extraer::rar::detail
