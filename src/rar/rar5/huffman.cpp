/*
 * Builds a two-level decoding table from canonical code lengths. Codes of up to RootBits bits fill
 * root entries directly; longer ones share a root entry that links to a subtable placed after the
 * root. Bad lengths are refused before entries_ is touched, so a failed build leaves the previous
 * table.
 */
#include "rar/rar5/huffman.h"

namespace extraer::rar::detail {

template <unsigned NumSymbols, unsigned RootBits>
bool HuffmanTable<NumSymbols, RootBits>::Build(const uint8_t* lengths) {
  unsigned count[kHuffMaxLen + 1] = {};
  unsigned maxLen = 0;
  for (unsigned s = 0; s < NumSymbols; ++s) {
    unsigned len = lengths[s];
    if (len > kHuffMaxLen) return false;
    ++count[len];
    if (len > maxLen) maxLen = len;
  }
  // Unused symbols have length 0; counting them would shift the first code of length 1.
  count[0] = 0;
  int left = 1;
  for (unsigned len = 1; len <= kHuffMaxLen; ++len) {
    left = (left << 1) - static_cast<int>(count[len]);
    // Three codes of length 1 give 2 - 3 = -1 and fail; incomplete sets pass, their gaps staying
    // invalid.
    if (left < 0) return false;
  }

  // First code of each length, canonical order: by length, then by symbol.
  uint32_t next[kHuffMaxLen + 2] = {};
  uint32_t code = 0;
  for (unsigned len = 1; len <= kHuffMaxLen; ++len) {
    // Lengths 1, 2, 2 give next[1] = 0 and next[2] = 2: codes 0, 10, 11.
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }

  for (size_t i = 0; i < kRootSize; ++i) entries_[i] = kHuffInvalidEntry;
  // Subtables are all sized for the longest code, so shorter codes in them repeat.
  const unsigned subBits = maxLen > RootBits ? maxLen - RootBits : 0;
  const size_t subSize = size_t{1} << subBits;
  size_t nextSub = kRootSize;

  for (unsigned s = 0; s < NumSymbols; ++s) {
    unsigned len = lengths[s];
    if (len == 0) continue;
    uint32_t c = next[len]++;
    if (len <= RootBits) {
      // With 10 root bits, code 10 (length 2) fills entries 512 to 767.
      size_t first = size_t{c} << (RootBits - len);
      size_t n = size_t{1} << (RootBits - len);
      uint32_t e = (s << 16) | len;
      for (size_t i = 0; i < n; ++i) entries_[first + i] = e;
      continue;
    }
    size_t prefix = c >> (len - RootBits);
    uint32_t root = entries_[prefix];
    size_t base;
    if (root & kHuffSubFlag) {
      base = root >> 16;
    } else {
      // Canonical codes give each root prefix at most one run of long codes,
      // and there are never more subtables than long symbols.
      base = nextSub;
      nextSub += subSize;
      for (size_t i = 0; i < subSize; ++i) entries_[base + i] = kHuffInvalidEntry;
      entries_[prefix] = static_cast<uint32_t>(base << 16) | kHuffSubFlag | subBits;
    }
    uint32_t low = c & ((uint32_t{1} << (len - RootBits)) - 1);
    size_t first = size_t{low} << (maxLen - len);
    size_t n = size_t{1} << (maxLen - len);
    // The length is the whole code's, root bits included.
    uint32_t e = (s << 16) | len;
    for (size_t i = 0; i < n; ++i) entries_[base + first + i] = e;
  }
  return true;
}

template class HuffmanTable<kMainSymbols, 10>;
template class HuffmanTable<kDistSymbols, 9>;
template class HuffmanTable<kAlignSymbols, 8>;
template class HuffmanTable<kLengthSymbols, 9>;
template class HuffmanTable<kBitLengthSymbols, 8>;

}  // namespace extraer::rar::detail
