// The RAR 5.0 filter records and its own ARM filter (x86 and delta are shared:
// rar/decode/filters.h). Filters run on a copy of a decoded block, never on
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

// ARM BL address restore. fileOffset: the block's position in the entry's
// output, modulo 2^32.
void UndoArm(uint8_t* data, size_t size, uint32_t fileOffset);

}  // namespace extraer::rar::detail
