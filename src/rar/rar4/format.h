// Format constants of the RAR 1.5-4.x LZ stream (unpack version 29): the
// sizes of its four code tables and the length slots. Shared by the decoder
// and the tests' stream writer.
#pragma once

#include <cstdint>

namespace extraer::rar::detail::rar4 {

constexpr unsigned kNC = 299;  // literals, 256-270 control/short codes, 28 length slots
constexpr unsigned kDC = 60;   // distance slots
constexpr unsigned kLDC = 17;  // low distance bits, 16 = repeat the previous ones
constexpr unsigned kRC = 28;   // lengths of repeated old distances
constexpr unsigned kTableSize = kNC + kDC + kLDC + kRC;

// Main-table symbols above the literals.
constexpr uint32_t kSymEndBlock = 256;    // new tables, or the end of the entry's data
constexpr uint32_t kSymFilter = 257;      // a filter record follows
constexpr uint32_t kSymRepeatLast = 258;  // the last match again
constexpr uint32_t kSymOldDist = 259;     // 259-262: one of the four last distances
constexpr uint32_t kSymShortDist = 263;   // 263-270: two bytes at a short distance
constexpr uint32_t kSymNewDist = 271;     // 271-298: length slot of a new-distance match
constexpr unsigned kOldDistances = 4;
constexpr unsigned kLengthSlots = 28;
static_assert(kNC == kSymNewDist + kLengthSlots && kRC == kLengthSlots);
constexpr unsigned kMaxLengthExtraBits = 5;
// Distance slots above this one take their low four bits from the kLDC
// table; 16 there repeats the previous low bits.
constexpr unsigned kLastPlainDistSlot = 9;
constexpr unsigned kMaxDistExtraBits = 18;
constexpr unsigned kLowDistBits = 4;
constexpr uint32_t kLowDistRepeatSym = 16;
static_assert(kLDC == (1u << kLowDistBits) + 1);
// Far distances only pay off for longer matches: the stored length leaves
// out one byte from each of these on.
constexpr uint32_t kLengthBonusDist[2] = {0x2000, 0x40000};

// Match lengths: slot -> base and extra bits.
constexpr uint8_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                     24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr uint8_t kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                     2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// Short distances (symbols 263-270): slot -> base and extra bits.
constexpr uint8_t kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr uint8_t kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};
constexpr unsigned kMaxShortBits = 6;
static_assert(kLengthBits[kLengthSlots - 1] == kMaxLengthExtraBits);

}  // namespace extraer::rar::detail::rar4
