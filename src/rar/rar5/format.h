// Format constants of the RAR 5.0 compressed stream (compression version 0):
// the sizes of its four code tables, the main table's symbols and the widest
// fields a symbol is followed by. Shared by the decoder, the tests' stream
// writer and the fuzzers.
#pragma once

#include <cstdint>

namespace extraer::rar::detail::rar5 {

constexpr unsigned kMainSymbols = 306;    // main: literals, filter, repeats, 44 length slots
constexpr unsigned kDistSlots = 64;       // distance slots
constexpr unsigned kLowDistSymbols = 16;  // low four bits of a long distance
constexpr unsigned kRepLengthSlots = 44;  // length slots after a repeated distance
constexpr unsigned kTableSize = kMainSymbols + kDistSlots + kLowDistSymbols + kRepLengthSlots;
// Where each table's code lengths begin in the stream's one length list.
constexpr unsigned kDistLengthsAt = kMainSymbols;
constexpr unsigned kLowDistLengthsAt = kMainSymbols + kDistSlots;
constexpr unsigned kRepLengthsAt = kMainSymbols + kDistSlots + kLowDistSymbols;

// Main-table symbols above the literals.
constexpr uint32_t kSymFilter = 256;      // a filter record follows
constexpr uint32_t kSymRepeatLast = 257;  // the last match again
constexpr uint32_t kSymOldDist = 258;     // 258-261: one of the four last distances
constexpr uint32_t kSymNewDist = 262;     // 262-305: length slot of a new-distance match
constexpr unsigned kOldDistances = 4;

// Length slots (main symbols from kSymNewDist, and the kRepLengthSlots table): slots 0-7
// are lengths 2-9, then each group of four doubles the range with one more
// extra bit.
constexpr unsigned kLengthSlots = 44;
static_assert(kMainSymbols == kSymNewDist + kLengthSlots && kRepLengthSlots == kLengthSlots);
constexpr unsigned kMaxLengthExtraBits = (kLengthSlots - 1) / 4 - 1;
// Distance slots: 0-3 are distances 1-4, then each pair doubles the range
// with one more extra bit; from four extra bits on, the low four come from
// the kLowDistSymbols table.
constexpr unsigned kMaxDistExtraBits = (kDistSlots - 1) / 2 - 1;
constexpr unsigned kLowDistBits = 4;
static_assert(kLowDistSymbols == 1u << kLowDistBits);
// Longer distances only pay off for longer matches: the stored length leaves
// out one byte above each of these.
constexpr uint64_t kLengthBonusDist[3] = {0x100, 0x2000, 0x40000};
constexpr uint32_t kMaxMatch = 2 + ((4u | 3u) << kMaxLengthExtraBits) + ((1u << kMaxLengthExtraBits) - 1) + 3;

// A filter record: two numbers (block start, block length) each as a 2-bit
// byte count minus one and up to four bytes, then the type, and for the
// delta filter the channel count minus one.
constexpr unsigned kFilterNumberBits = 2 + 4 * 8;
constexpr unsigned kFilterTypeBits = 3;
constexpr unsigned kFilterChannelBits = 5;
constexpr unsigned kMaxFilterRecordBits = 2 * kFilterNumberBits + kFilterTypeBits + kFilterChannelBits;

// A block header: a flags byte, a check byte, then the block's size in
// bytes, little-endian, in one to three bytes. The check byte is
// kBlockCheckSeed XOR the flags XOR the size bytes.
constexpr uint32_t kBlockCheckSeed = 0x5A;
constexpr unsigned kMaxBlockSizeBytes = 3;
// The flags byte.
constexpr uint32_t kBlockTables = 0x80;         // Huffman tables follow the header
constexpr uint32_t kBlockLast = 0x40;           // the last block of the entry
constexpr unsigned kBlockSizeBytesShift = 3;    // (flags >> 3 & 3) + 1 size bytes
constexpr uint32_t kBlockSizeBytesMask = 3;     // after the shift
constexpr uint32_t kBlockLastByteBitsMask = 7;  // (flags & 7) + 1 bits of the block's last byte are valid

}  // namespace extraer::rar::detail::rar5
