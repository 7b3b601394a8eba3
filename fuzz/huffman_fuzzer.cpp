// The Huffman table builder both RAR decoders share, on any code lengths:
// Build must accept exactly the lengths that do not over-subscribe the code
// space, and a built table must decode every bit pattern to a symbol whose
// length is its code's length (consuming exactly that many bits) or to the
// bad symbol (consuming nothing), never reading or writing out of bounds.
//
// Byte 0 picks the table shape; the next bytes are the code lengths (low four
// bits, zeros past the input); what follows seeds the patterns decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_util.h"
#include "rar/decode/code_lengths.h"
#include "rar/decode/huffman.h"
#include "rar/rar4/format.h"
#include "rar/rar5/format.h"

namespace {

using extraer::rar::detail::HuffmanTable;
using extraer::rar::detail::kHuffBadSymbol;
namespace rar4 = extraer::rar::detail::rar4;
namespace rar5 = extraer::rar::detail::rar5;

template <unsigned NumSymbols, unsigned RootBits>
void Check(const uint8_t* data, size_t size) {
  uint8_t lengths[NumSymbols] = {};
  const size_t n = size < NumSymbols ? size : NumSymbols;
  for (size_t i = 0; i < n; ++i) lengths[i] = data[i] & 15;
  // Kraft sum in units of 2^-15: over-subscribed when above 2^15.
  uint64_t kraft = 0;
  for (unsigned s = 0; s < NumSymbols; ++s) {
    if (lengths[s] != 0) kraft += uint64_t{1} << (15 - lengths[s]);
  }
  auto table = std::make_unique<HuffmanTable<NumSymbols, RootBits>>();
  const bool built = table->Build(lengths);
  if (built != (kraft <= (uint64_t{1} << 15))) std::abort();
  if (!built) return;
  extraer::fuzz::Rng rng(size > n ? data[n] : 0);
  for (int i = 0; i < 4096; ++i) {
    uint64_t bits = rng.Next();
    const uint64_t before = bits;
    unsigned count = 64;
    const uint32_t sym = table->Decode(bits, count);
    const unsigned used = 64 - count;
    if (sym == kHuffBadSymbol) {
      if (used != 0) std::abort();
      continue;
    }
    if (sym >= NumSymbols || used != lengths[sym] || bits != before << used) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* lengths = data + 1;
  const size_t left = size - 1;
  switch (data[0] % 4) {
    case 0: Check<rar5::kMainSymbols, 10>(lengths, left); break;                       // RAR 5.0 main table
    case 1: Check<rar4::kNC, 10>(lengths, left); break;                                // RAR 4 main table
    case 2: Check<rar5::kDistSlots, 9>(lengths, left); break;                          // RAR 5.0 distances
    default: Check<extraer::rar::detail::kBitLengthSymbols, 7>(lengths, left); break;  // the bit-length code
  }
  return 0;
}
