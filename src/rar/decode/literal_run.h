// The start of a fast-loop step both decoders share: literals straight from
// the main table into the window.
#pragma once

#include <cstdint>

#include "rar/decode/bit_reader.h"
#include "rar/decode/huffman.h"

namespace extraer::rar::detail {

// Codes a literal run may take after one refill.
inline constexpr unsigned kLiteralRunCodes = 3;
static_assert(CanConsume(kLiteralRunCodes * kHuffMaxLen));

// Decodes main symbols and writes those below 256 at dst, three at most.
// Returns how many literals it wrote; below three, sym holds the first
// symbol that is not a literal. REQUIRES: a refill just before, room for
// three bytes at dst.
template <typename MainTable>
[[gnu::always_inline]] inline unsigned LiteralRun(BitCursor& in, const MainTable& main, uint8_t*& dst, uint32_t& sym) {
  for (unsigned n = 0; n < kLiteralRunCodes; ++n) {
    sym = in.DecodeMain(main);
    if (sym >= 256) return n;
    *dst++ = static_cast<uint8_t>(sym);
  }
  return kLiteralRunCodes;
}

}  // namespace extraer::rar::detail
