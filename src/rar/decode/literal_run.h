// The start of a fast-loop step both decoders share: literals straight from
// the main table into the window.
#pragma once

#include <cstdint>

namespace extraer::rar::detail {

// Decodes main symbols through mainSymbol() and writes those below 256 at
// dst, three at most: after a refill (56 or more valid bits) three codes of
// at most 15 bits fit. Returns how many literals it wrote; below three, sym
// holds the first symbol that is not a literal. REQUIRES: room for three
// bytes at dst.
template <typename MainSymbol>
inline unsigned LiteralRun(uint8_t*& dst, uint32_t& sym, MainSymbol&& mainSymbol) {
  for (unsigned n = 0; n < 3; ++n) {
    sym = mainSymbol();
    if (sym >= 256) return n;
    *dst++ = static_cast<uint8_t>(sym);
  }
  return 3;
}

}  // namespace extraer::rar::detail
