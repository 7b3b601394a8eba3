// Canonical Huffman decoding tables of both RAR decoders; each table's symbol
// count and root width are template parameters.
//
// Codes are read most significant bit first. The top kRootBits bits of a
// left-aligned 64-bit bit buffer index the root table; a code longer than
// that goes through a subtable hung off its root prefix. All subtables of one
// table have the width 15 - RootBits, so a lookup is at most two loads with
// constant shifts, and the storage is bounded by the symbol count.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace extraer::rar::detail {

inline constexpr unsigned kHuffMaxLen = 15;

// Entry: bits 0-3 code length (0 = a pattern of no code), bit 4 set for a
// root entry that points to a subtable, bits 16-31 symbol or subtable offset.
inline constexpr uint32_t kHuffSubFlag = 0x10;
inline constexpr uint32_t kHuffInvalidEntry = 0xFFFFu << 16;  // length 0
inline constexpr uint32_t kHuffBadSymbol = 0xFFFF;

template <unsigned NumSymbols, unsigned RootBits>
class HuffmanTable {
 public:
  static_assert(RootBits >= 4 && RootBits < kHuffMaxLen);
  static constexpr unsigned kSubBits = kHuffMaxLen - RootBits;
  static constexpr size_t kRootSize = size_t{1} << RootBits;
  // At most one subtable per symbol that is longer than the root.
  static constexpr size_t kSize = kRootSize + (size_t{NumSymbols} << kSubBits);
  static_assert(kSize <= 0x10000, "offsets must fit the entry's 16-bit field");

  // Builds from code lengths 0..15 (REQUIRES: none larger). False when the
  // lengths over-subscribe the code space; an incomplete code is accepted
  // (real archives hold tables with a single symbol), its unused patterns
  // decode to kHuffBadSymbol, which is no symbol of any table.
  bool Build(const uint8_t* lengths);

  // Decodes one symbol from `bits` (at least 15 valid bits, left-aligned) and
  // consumes its code. A bad pattern consumes nothing and returns
  // kHuffBadSymbol.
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
    if (e & kHuffSubFlag) [[unlikely]] {
      e = entries_[(e >> 16) + ((bits << RootBits) >> (64 - kSubBits))];
    }
    return e;
  }

 private:
  std::array<uint32_t, kSize> entries_{};
};

template <unsigned NumSymbols, unsigned RootBits>
bool HuffmanTable<NumSymbols, RootBits>::Build(const uint8_t* lengths) {
  unsigned counts[kHuffMaxLen + 1] = {};
  for (unsigned s = 0; s < NumSymbols; ++s) ++counts[lengths[s] & 15];
  counts[0] = 0;
  // Over-subscription check and the first canonical code of each length.
  uint32_t next[kHuffMaxLen + 1] = {};
  int32_t left = 1;
  uint32_t code = 0;
  for (unsigned len = 1; len <= kHuffMaxLen; ++len) {
    left = (left << 1) - static_cast<int32_t>(counts[len]);
    if (left < 0) return false;
    next[len] = code;
    code = (code + counts[len]) << 1;
  }
  // Only the root and the subtables in use are ever read: fill just those.
  std::fill(entries_.begin(), entries_.begin() + kRootSize, kHuffInvalidEntry);
  constexpr size_t kSubSize = size_t{1} << kSubBits;
  size_t subUsed = kRootSize;
  // Symbol order is canonical order within each length.
  for (unsigned s = 0; s < NumSymbols; ++s) {
    const unsigned len = lengths[s] & 15;
    if (len == 0) continue;
    const uint32_t c = next[len]++;
    const uint32_t entry = (s << 16) | len;
    if (len <= RootBits) {
      const size_t first = size_t{c} << (RootBits - len);
      std::fill_n(entries_.begin() + first, size_t{1} << (RootBits - len), entry);
      continue;
    }
    uint32_t& root = entries_[c >> (len - RootBits)];
    if (!(root & kHuffSubFlag)) {
      // Never more subtables than long symbols, so this stays in range.
      root = (static_cast<uint32_t>(subUsed) << 16) | kHuffSubFlag;
      std::fill_n(entries_.begin() + subUsed, kSubSize, kHuffInvalidEntry);
      subUsed += kSubSize;
    }
    const uint32_t low = c & ((1u << (len - RootBits)) - 1);
    const size_t first = (root >> 16) + (size_t{low} << (kHuffMaxLen - len));
    std::fill_n(entries_.begin() + first, size_t{1} << (kHuffMaxLen - len), entry);
  }
  return true;
}

}  // namespace extraer::rar::detail
