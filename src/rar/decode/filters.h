// The output filters both RAR generations share. They run on a copy of a
// decoded block, never on the window itself: later matches refer to the
// unfiltered bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace extraer::rar::detail {

// The x86 filter turned CALL (E8) and, optionally, JMP (E9) targets into
// absolute addresses within an image of this size.
inline constexpr uint32_t kX86ImageSize = 0x1000000;
// Bytes past a block's end that UndoX86 may read (never write).
inline constexpr size_t kX86FilterSlack = 16;

// Restores the relative targets. fileOffset: the block's position in the
// entry's output (modulo 2^32); offsetMask: what of the position counts (RAR
// 5.0 takes it modulo the image size, the older format whole).
// REQUIRES: kX86FilterSlack readable bytes after data + size.
void UndoX86(uint8_t* data, size_t size, uint32_t fileOffset, bool alsoE9, uint32_t offsetMask);

// The encoder stores each channel's byte differences one channel after the
// other; this rebuilds the interleaved bytes into dst (src and dst distinct).
void UndoDelta(const uint8_t* src, uint8_t* dst, size_t size, unsigned channels);

}  // namespace extraer::rar::detail
