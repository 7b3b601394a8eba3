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

// The most channels a delta block read piece by piece may have.
inline constexpr unsigned kMaxDeltaChannels = 32;

// A delta block undone in pieces, straight into the output buffers, so the
// filtered bytes are written once instead of to a block buffer first. src
// (the block as stored, size bytes) must stay in place until the last piece.
struct DeltaStream {
  const uint8_t* src = nullptr;
  size_t size = 0;
  unsigned channels = 1;                 // 1..kMaxDeltaChannels
  size_t done = 0;                       // filtered bytes handed out so far
  uint8_t prev[kMaxDeltaChannels] = {};  // last byte of each channel so far

  void Begin(const uint8_t* block, size_t blockSize, unsigned channelCount);
  // Writes the next n <= size - done filtered bytes to dst.
  void Next(uint8_t* dst, size_t n);
};

}  // namespace extraer::rar::detail
