// The code-length table that both decoders read before a block's Huffman
// tables: first the 20 lengths of the bit-length code, 4 bits each (15
// escapes a run of zeros: 15 then 0 is a real length 15, 15 then n is n + 2
// zeros), then the tables' lengths coded with it: 0-15 a length, 16/17 the
// previous length again 3 + 3 bits / 11 + 7 bits times, 18/19 as many zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rar/decode/bit_reader.h"
#include "rar/decode/huffman.h"
#include "rar/decode/unpacker.h"

namespace extraer::rar::detail {

inline constexpr unsigned kBitLengthSymbols = 20;
using BitLengthTable = HuffmanTable<kBitLengthSymbols, 7>;

// An LZ block's four codes, sent as one run of code lengths in this order:
// main (literals, control codes, length slots), dist (distance slots),
// lowDist (a long distance's low bits) and length (the length of a repeated
// distance); and the code-length code they come with.
template <unsigned kMain, unsigned kMainBits, unsigned kDist, unsigned kDistBits, unsigned kLow, unsigned kLowBits,
          unsigned kLen, unsigned kLenBits>
struct LzTables {
  static constexpr unsigned kLengths = kMain + kDist + kLow + kLen;

  // False when one of the codes cannot be decoded.
  bool Build(const uint8_t* lengths) {
    return main.Build(lengths) && dist.Build(lengths + kMain) && lowDist.Build(lengths + kMain + kDist) &&
           length.Build(lengths + kMain + kDist + kLow);
  }

  HuffmanTable<kMain, kMainBits> main;
  HuffmanTable<kDist, kDistBits> dist;
  HuffmanTable<kLow, kLowBits> lowDist;
  HuffmanTable<kLen, kLenBits> length;
  BitLengthTable bitLength;
};
// A decoder's tables stay in L1 beside the window's hot lines.
inline constexpr size_t kLzTablesBudget = 16 * 1024;

// Reads `count` code lengths into `lengths`, building bitLen on the way. With
// `old` (the older format's previous tables) a coded length is added to the
// previous one modulo 16. Returns kOk, or kCorruptData, kDataExhausted or
// kInputError.
inline UnpackStatus ReadCodeLengths(BitReader& br, BitLengthTable& bitLen, uint8_t* lengths, unsigned count,
                                    const uint8_t* old) {
  uint8_t bitLengths[kBitLengthSymbols];
  for (unsigned i = 0; i < kBitLengthSymbols;) {
    uint32_t len = br.Bits(4);
    if (len == 15) {
      uint32_t zeros = br.Bits(4);
      if (zeros == 0) {
        bitLengths[i++] = 15;
      } else {
        for (zeros += 2; zeros > 0 && i < kBitLengthSymbols; --zeros) bitLengths[i++] = 0;
      }
    } else {
      bitLengths[i++] = static_cast<uint8_t>(len);
    }
  }
  if (UnpackStatus s = br.StepStatus(); s != UnpackStatus::kOk) return s;
  if (!bitLen.Build(bitLengths)) return UnpackStatus::kCorruptData;

  for (unsigned i = 0; i < count;) {
    // A step takes at most 15 + 7 bits.
    if (!br.Need()) return br.StepStatus();
    uint32_t sym = bitLen.Decode(br.bits, br.count);
    if (sym < 16) {
      lengths[i] = static_cast<uint8_t>(old ? (sym + old[i]) & 15 : sym);
      ++i;
    } else if (sym < 20) {
      uint32_t n = (sym & 1) == 0 ? br.Take(3) + 3 : br.Take(7) + 11;
      if (n > count - i) n = count - i;  // a run past the last length ends there
      if (sym < 18) {
        if (i == 0) return br.FailedStepStatus();  // nothing to repeat
        std::memset(lengths + i, lengths[i - 1], n);
      } else {
        std::memset(lengths + i, 0, n);
      }
      i += n;
    } else {
      return br.FailedStepStatus();
    }
  }
  return br.StepStatus();
}

}  // namespace extraer::rar::detail
