// Canonical Huffman decoding tables for the RAR 5.0 decoder.
//
// Codes are read most significant bit first, so the next RootBits bits of a
// left-aligned 64-bit bit buffer index the root table directly. Codes longer
// than RootBits go through one subtable per root prefix; every subtable of a
// table has the same size, 2^(maxLen - RootBits), which keeps lookups to two
// loads at most and the storage bounded by the symbol count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace extraer::rar::detail {

inline constexpr unsigned kHuffMaxLen = 15;

// Entry layout: bits 0-3 code length (root entries pointing to a subtable:
// the subtable's index width), bit 4 subtable pointer, bits 16-31 symbol or
// subtable offset. Bit patterns that belong to no code decode to
// kHuffInvalidSymbol with length 0; callers treat that symbol as corrupt data.
inline constexpr uint32_t kHuffSubFlag = 0x10;
inline constexpr uint32_t kHuffInvalidSymbol = 0xFFFF;
inline constexpr uint32_t kHuffInvalidEntry = kHuffInvalidSymbol << 16;

template <unsigned NumSymbols, unsigned RootBits>
class HuffmanTable {
 public:
  static_assert(RootBits >= 1 && RootBits < kHuffMaxLen);
  static constexpr unsigned kNumSymbols = NumSymbols;
  static constexpr unsigned kRootBits = RootBits;
  static constexpr size_t kRootSize = size_t{1} << RootBits;
  // At most one subtable per symbol longer than RootBits.
  static constexpr size_t kSize = kRootSize + (size_t{NumSymbols} << (kHuffMaxLen - RootBits));
  static_assert(kSize <= 0x10000, "subtable offsets must fit the entry's 16-bit field");

  // Builds from code lengths (0 = unused, 1..15). Returns false when the
  // lengths over-subscribe the code space. An incomplete code is accepted; its
  // unused patterns decode to kHuffInvalidSymbol.
  bool Build(const uint8_t* lengths);

  // Decodes one symbol from the left-aligned bit buffer (at least 15 valid
  // bits). Consumes the code's bits.
  inline uint32_t Decode(uint64_t& bits, unsigned& count) const {
    uint32_t e = entries_[bits >> (64 - RootBits)];
    if (e & kHuffSubFlag) [[unlikely]] {
      unsigned subBits = e & 15;
      e = entries_[(e >> 16) + ((bits << RootBits) >> (64 - subBits))];
    }
    unsigned len = e & 15;
    bits <<= len;
    count -= len;
    return e >> 16;
  }

 private:
  std::array<uint32_t, kSize> entries_{};
};

// Main table (literals, filter, repeats, length slots), distance slots,
// low distance bits, and lengths for repeated distances.
inline constexpr unsigned kMainSymbols = 306;
inline constexpr unsigned kDistSymbols = 64;
inline constexpr unsigned kAlignSymbols = 16;
inline constexpr unsigned kLengthSymbols = 44;
inline constexpr unsigned kBitLengthSymbols = 20;
inline constexpr unsigned kAllTableSymbols = kMainSymbols + kDistSymbols + kAlignSymbols + kLengthSymbols;

using MainTable = HuffmanTable<kMainSymbols, 10>;
using DistTable = HuffmanTable<kDistSymbols, 9>;
using AlignTable = HuffmanTable<kAlignSymbols, 8>;
using LengthTable = HuffmanTable<kLengthSymbols, 9>;
using BitLengthTable = HuffmanTable<kBitLengthSymbols, 8>;

}  // namespace extraer::rar::detail
