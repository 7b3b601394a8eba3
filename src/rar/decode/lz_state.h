// What both LZ decoding loops carry from symbol to symbol, held in registers
// while a loop runs (see BitCursor) and stored back into the decoder between
// calls.
#pragma once

#include <cstdint>

#include "rar/decode/bit_reader.h"
#include "rar/decode/match_copy.h"

namespace extraer::rar::detail {

// The decode position and what later codes may repeat. Dist is wide enough
// for the generation's largest distance.
template <typename Dist>
struct LzCursor {
  BitCursor in;
  uint64_t pos;  // absolute decode position
  DistanceHistory<Dist> dist;
  uint32_t lastLength;
};

// A decoded match; length 0 copies nothing.
template <typename Dist>
struct LzMatch {
  Dist dist;
  uint32_t length;
};

}  // namespace extraer::rar::detail
