// Canonical Huffman decoding tables of both RAR decoders; each table's symbol
// count and root width are template parameters.
//
// Codes are read most significant bit first. The top RootBits bits of a
// left-aligned 64-bit bit buffer index the root table; a code longer than
// that goes through a subtable hung off its root prefix, as wide as the
// longest code under that prefix needs. A lookup is at most two loads, and
// the storage is the exact worst case over all code lengths a block may
// send (WorstCaseEntries), a few KiB per table.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace extraer::rar::detail {

inline constexpr unsigned kHuffMaxLen = 15;

// Entry: bits 0-3 code length (0 = a pattern of no code), bits 4-15 zero,
// bits 16-31 symbol. A root entry that points to a subtable has kHuffSubFlag
// set: its bits 16-31 are the subtable's offset and its bits 0-5 are 64
// minus the subtable's width, the shift that brings its index down (masking
// the entry to six bits costs nothing: x86 shifts mask their count so). Widths
// are 1..11, so that count is 53..63 and always has bit 4 set, which no code
// length 0..15 has: the flag comes free. Entry() never hands out such an
// entry.
inline constexpr uint32_t kHuffSubFlag = 0x10;
inline constexpr uint32_t kHuffInvalidEntry = 0xFFFFu << 16;  // length 0
inline constexpr uint32_t kHuffBadSymbol = 0xFFFF;

// The largest number of entries a table of `symbols` symbols with a root of
// `rootBits` bits can need, over every set of code lengths 0..15 the builder
// accepts (complete or incomplete).
//
// Canonical codes are assigned in order of length, so the subtables are used
// in order and their widths never shrink; every subtable but the last is
// filled by its codes, whose lengths lie between the previous subtable's
// width and its own. Filling a subtable of width w whose shortest codes are
// d bits past the root takes at least 2^d - 1 codes of d bits and a chain
// down to w: 2^d + w - d symbols. The last one may hold a single code. The
// search below takes the best sequence of such subtables for the symbols
// available: a small dynamic program over (shortest allowed width, symbols
// left). It leaves out that there are only 2^rootBits prefixes; the class
// asserts that the symbols cannot fill more.
constexpr size_t WorstCaseEntries(unsigned symbols, unsigned rootBits) {
  const unsigned maxSub = kHuffMaxLen - rootBits;
  // best[d][s]: the most subtable entries s symbols can add when every
  // further subtable is at least d bits wide (d = 0: none yet).
  size_t best[kHuffMaxLen + 1][512] = {};
  for (unsigned s = 0; s <= symbols; ++s) {
    for (unsigned d0 = maxSub + 1; d0-- > 0;) {
      size_t b = s >= 1 ? size_t{1} << maxSub : 0;  // the last subtable, one code
      const unsigned d = d0 == 0 ? 1 : d0;
      for (unsigned w = d; w <= maxSub; ++w) {
        const unsigned cost = (1u << d) + w - d;
        if (cost <= s) b = std::max(b, (size_t{1} << w) + best[w][s - cost]);
      }
      best[d0][s] = b;
    }
  }
  return (size_t{1} << rootBits) + best[0][symbols];
}

// The symbols of each code length, counted and then listed in canonical
// order (by length, then by symbol). Counting or placing symbol by symbol
// makes a chain of increments to the same counter: neighbours mostly share a
// length, and most of a large table is unused (length 0). With SSE2, one
// comparison per 16 lengths gives, for every length, the set of its symbols
// as bits in symbol order and their count; walking the sets gives the order.
#if defined(__SSE2__)
template <unsigned NumSymbols>
class CanonicalSorter {
 public:
  // Sets counts[1..15] to the number of symbols of each length; only the low
  // four bits of a length count. REQUIRES: counts[0..15] zero.
  [[gnu::always_inline]] void Count(const uint8_t* lengths, unsigned* counts) {
    alignas(16) uint8_t padded[kWords * 64];
    std::memcpy(padded, lengths, NumSymbols);
    std::memset(padded + NumSymbols, 0, sizeof padded - NumSymbols);
    const __m128i low4 = _mm_set1_epi8(15);
    __m128i v[kWords * 4];
    for (unsigned i = 0; i < kWords * 4; ++i) {
      v[i] = _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(padded + 16 * i)), low4);
    }
    // Lengths above the longest present have no symbols: their counts stay
    // zero and their sets are never read, so a table of short codes (most
    // small tables) takes fewer compares.
    __m128i longest = v[0];
    for (unsigned i = 1; i < kWords * 4; ++i) longest = _mm_max_epu8(longest, v[i]);
    longest = _mm_max_epu8(longest, _mm_srli_si128(longest, 8));
    longest = _mm_max_epu8(longest, _mm_srli_si128(longest, 4));
    longest = _mm_max_epu8(longest, _mm_srli_si128(longest, 2));
    longest = _mm_max_epu8(longest, _mm_srli_si128(longest, 1));
    const unsigned maxLen = static_cast<unsigned>(_mm_cvtsi128_si32(longest)) & 15;
    const __m128i zero = _mm_setzero_si128();
    for (unsigned len = 1; len <= maxLen; ++len) {
      const __m128i want = _mm_set1_epi8(static_cast<char>(len));
      __m128i hitsPerLane = zero;  // at most kWords * 4 <= 32 per byte
      for (unsigned w = 0; w < kWords; ++w) {
        uint64_t m = 0;
        for (unsigned q = 0; q < 4; ++q) {
          const __m128i eq = _mm_cmpeq_epi8(v[4 * w + q], want);
          hitsPerLane = _mm_sub_epi8(hitsPerLane, eq);
          m |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(eq))} << (16 * q);
        }
        sets_[len][w] = m;
      }
      const __m128i sums = _mm_sad_epu8(hitsPerLane, zero);
      counts[len] = static_cast<unsigned>(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    }
  }

  // Writes the symbols of lengths 1..15 to sorted in canonical order.
  // REQUIRES: Count ran, and counts is what it gave.
  [[gnu::always_inline]] void Order(const unsigned* counts, uint16_t* sorted) const {
    unsigned k = 0;
    for (unsigned len = 1; len <= kHuffMaxLen; ++len) {
      if (counts[len] == 0) continue;
      for (unsigned w = 0; w < kWords; ++w) {
        for (uint64_t m = sets_[len][w]; m != 0; m &= m - 1) {
          sorted[k++] = static_cast<uint16_t>(64 * w + static_cast<unsigned>(__builtin_ctzll(m)));
        }
      }
    }
  }

 private:
  static constexpr unsigned kWords = (NumSymbols + 63) / 64;
  uint64_t sets_[kHuffMaxLen + 1][kWords];
};
#else
template <unsigned NumSymbols>
class CanonicalSorter {
 public:
  void Count(const uint8_t* lengths, unsigned* counts) {
    lengths_ = lengths;
    for (unsigned s = 0; s < NumSymbols; ++s) ++counts[lengths[s] & 15];
    counts[0] = 0;
  }

  void Order(const unsigned* counts, uint16_t* sorted) const {
    // Where each length starts in canonical order.
    unsigned offsets[kHuffMaxLen + 2] = {};
    for (unsigned len = 1; len <= kHuffMaxLen; ++len) offsets[len + 1] = offsets[len] + counts[len];
    for (unsigned s = 0; s < NumSymbols; ++s) {
      if (const unsigned len = lengths_[s] & 15) sorted[offsets[len]++] = static_cast<uint16_t>(s);
    }
  }

 private:
  const uint8_t* lengths_ = nullptr;
};
#endif

template <unsigned NumSymbols, unsigned RootBits>
class HuffmanTable {
 public:
  static_assert(RootBits >= 4 && RootBits < kHuffMaxLen);
  static_assert(((64 - (kHuffMaxLen - RootBits)) & kHuffSubFlag) != 0, "a pointer's shift count is its flag");
  static_assert(NumSymbols < 512);
  // Every subtable but the last takes two codes or more.
  static_assert((NumSymbols + 1) / 2 <= (size_t{1} << RootBits));
  static constexpr size_t kRootSize = size_t{1} << RootBits;
  static constexpr size_t kSize = WorstCaseEntries(NumSymbols, RootBits);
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

  // The entry of the code at the top of `bits`: symbol << 16 | length.
  // Bits 4-15 are zero, so the entry itself is a shift count of its length.
  inline uint32_t Entry(uint64_t bits) const {
    uint32_t e = entries_[bits >> (64 - RootBits)];
    if (e & kHuffSubFlag) [[unlikely]] {
      e = entries_[(e >> 16) + ((bits << RootBits) >> (e & 63))];
    }
    return e;
  }

  // Entries the last Build filled (root and subtables).
  size_t Used() const { return used_; }

 private:
  // Where the root fill left off: the codes of up to RootBits bits took
  // sorted[0..placed), and code is the next one, in RootBits + 1 bits.
  struct RootEnd {
    unsigned placed;
    uint32_t code;
  };

  static bool OverSubscribed(const unsigned* counts);
  RootEnd FillRoot(const unsigned* counts, const uint16_t* sorted);
  bool FillSubtables(unsigned* counts, const uint16_t* sorted, uint32_t code, uint32_t& rootEnd, size_t& used);

  std::array<uint32_t, kSize> entries_{};
  uint32_t used_ = 0;
};

template <unsigned NumSymbols, unsigned RootBits>
bool HuffmanTable<NumSymbols, RootBits>::Build(const uint8_t* lengths) {
  unsigned counts[kHuffMaxLen + 1] = {};
  CanonicalSorter<NumSymbols> sorter;
  sorter.Count(lengths, counts);
  if (OverSubscribed(counts)) return false;
  uint16_t sorted[NumSymbols];
  sorter.Order(counts, sorted);
  // Codes are consecutive from 0, so the root's used entries come first;
  // only those after them (and a subtable's that no code covers) are filled
  // as patterns of no code.
  const RootEnd root = FillRoot(counts, sorted);
  uint32_t rootEnd = root.code >> 1;
  size_t used = kRootSize;
  if (!FillSubtables(counts, sorted + root.placed, root.code, rootEnd, used)) return false;
  std::fill(entries_.begin() + rootEnd, entries_.begin() + kRootSize, kHuffInvalidEntry);
  used_ = static_cast<uint32_t>(used);
  return true;
}

template <unsigned NumSymbols, unsigned RootBits>
[[gnu::always_inline]] inline bool HuffmanTable<NumSymbols, RootBits>::OverSubscribed(const unsigned* counts) {
  int32_t left = 1;
  for (unsigned len = 1; len <= kHuffMaxLen; ++len) {
    left = (left << 1) - static_cast<int32_t>(counts[len]);
    if (left < 0) return true;
  }
  return false;
}

// Codes that fit the root fill 2^(RootBits - len) entries each, one code
// after the other; the span is a power of two, so whole groups of four
// entries (one vector store) fill it from 4 up, with no remainder.
template <unsigned NumSymbols, unsigned RootBits>
[[gnu::always_inline]] inline typename HuffmanTable<NumSymbols, RootBits>::RootEnd
HuffmanTable<NumSymbols, RootBits>::FillRoot(const unsigned* counts, const uint16_t* sorted) {
  unsigned i = 0;  // index into sorted
  uint32_t code = 0;
  for (unsigned len = 1; len <= RootBits; ++len, code <<= 1) {
    const size_t span = size_t{1} << (RootBits - len);
    uint32_t* at = entries_.data() + (size_t{code} << (RootBits - len));
    const unsigned n = counts[len];
    if (span >= 4) {
      for (unsigned k = 0; k < n; ++k, ++i, at += span) {
        const uint32_t e = uint32_t{sorted[i]} << 16 | len;
        for (size_t j = 0; j < span; j += 4) {
          at[j] = e;
          at[j + 1] = e;
          at[j + 2] = e;
          at[j + 3] = e;
        }
      }
    } else {
      for (unsigned k = 0; k < n; ++k, ++i, at += span) {
        const uint32_t e = uint32_t{sorted[i]} << 16 | len;
        at[0] = e;
        at[span - 1] = e;
      }
    }
    code += n;
  }
  return {i, code};
}

// Longer codes (sorted from the first of them on, code the first code of
// RootBits + 1 bits): a subtable per root prefix, opened at its first code.
// Its width is that of the longest code under the prefix: widen until the
// codes left fill it, or up to the longest length there is (the last
// subtable of an incomplete code). counts[RootBits + 1..] are used up;
// rootEnd becomes one past the last root entry in use and used the entries
// filled so far.
template <unsigned NumSymbols, unsigned RootBits>
[[gnu::always_inline]] inline bool HuffmanTable<NumSymbols, RootBits>::FillSubtables(unsigned* counts,
                                                                                     const uint16_t* sorted,
                                                                                     uint32_t code, uint32_t& rootEnd,
                                                                                     size_t& used) {
  unsigned maxLen = kHuffMaxLen;
  while (maxLen > RootBits && counts[maxLen] == 0) --maxLen;
  uint32_t prefix = ~uint32_t{0};
  size_t base = 0;
  unsigned subBits = 0;
  unsigned i = 0;  // index into sorted
  for (unsigned len = RootBits + 1; len <= maxLen; ++len, code <<= 1) {
    for (; counts[len] > 0; --counts[len], ++code, ++i) {
      const unsigned extra = len - RootBits;
      if (code >> extra != prefix) {
        prefix = code >> extra;
        rootEnd = prefix + 1;
        subBits = extra;
        int32_t room = int32_t{1} << subBits;
        for (;;) {
          room -= static_cast<int32_t>(counts[RootBits + subBits]);
          if (room <= 0 || RootBits + subBits == maxLen) break;
          ++subBits;
          room <<= 1;
        }
        // Never taken: kSize is the worst case over all accepted lengths.
        if (used + (size_t{1} << subBits) > kSize) return false;
        base = used;
        used += size_t{1} << subBits;
        if (room > 0) std::fill_n(entries_.begin() + base, size_t{1} << subBits, kHuffInvalidEntry);
        entries_[prefix] = static_cast<uint32_t>(base << 16) | (64 - subBits);
      }
      const uint32_t low = code & ((1u << extra) - 1);
      const size_t first = base + (size_t{low} << (subBits - extra));
      std::fill_n(entries_.begin() + first, size_t{1} << (subBits - extra), (uint32_t{sorted[i]} << 16 | len));
    }
  }
  return true;
}

}  // namespace extraer::rar::detail
