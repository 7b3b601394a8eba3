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

// Match lengths: slot -> base and extra bits.
constexpr uint8_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,   7,   8,   10,  12,  14,  16,  20,
                                     24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr uint8_t kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                     2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// Short distances (symbols 263-270): slot -> base and extra bits.
constexpr uint8_t kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr uint8_t kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

}  // namespace extraer::rar::detail::rar4
