// The RAR 5.0 output filters. They run on a copy of a decoded block, never on
// the window itself: later matches refer to the unfiltered bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace extraer::rar::detail {

enum class Rar5FilterType : uint8_t { kDelta = 0, kE8 = 1, kE8E9 = 2, kArm = 3 };

// Largest block a filter may cover; longer ones are rejected as corrupt data.
inline constexpr uint32_t kMaxFilterBlock = 0x400000;

struct Rar5Filter {
  uint64_t start = 0;   // absolute decode position of the block's first byte
  uint32_t length = 0;  // 1..kMaxFilterBlock
  Rar5FilterType type = Rar5FilterType::kDelta;
  uint8_t channels = 1;  // delta only, 1..32
};

// x86 call/jump address restore. fileOffset: the block's position in the
// entry's output, modulo 2^32 (the transform works modulo 2^24 anyway).
void UndoE8(uint8_t* data, size_t size, uint32_t fileOffset, bool alsoE9);

// ARM BL address restore, same fileOffset meaning.
void UndoArm(uint8_t* data, size_t size, uint32_t fileOffset);

// The encoder stores each channel's byte differences one channel after the
// other; this rebuilds the interleaved bytes into dst (src and dst distinct).
void UndoDelta(const uint8_t* src, uint8_t* dst, size_t size, unsigned channels);

}  // namespace extraer::rar::detail
