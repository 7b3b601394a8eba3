// The standard filters of the version-29 format. The format ships each filter
// as a program for its virtual machine; real archivers only ever write the
// same six programs, so this decoder recognises them by length and CRC32 and
// runs a native equivalent instead of interpreting bytecode.
#pragma once

#include <cstddef>
#include <cstdint>

namespace extraer::rar::detail {

enum class Filter29Type : uint8_t { kNone, kE8, kE8E9, kItanium, kDelta, kRgb, kAudio };

// The filter machine's memory: a block is copied here, filtered, and taken
// from here (in place, or from the upper half for the delta-like filters).
inline constexpr uint32_t kFilter29MemSize = 0x40000;
inline constexpr uint32_t kFilter29MemMask = kFilter29MemSize - 1;
// Readable bytes kept past the memory so the x86 filter may load 4 bytes at
// its last position without a test.
inline constexpr uint32_t kFilter29MemGuard = 16;

// Which standard filter a program is; kNone for anything else (including a
// program whose leading check byte is not the XOR of the others).
Filter29Type RecogniseFilter29(const uint8_t* code, size_t size);

struct Filter29Result {
  uint32_t offset = 0;  // where the filtered bytes start inside the memory
  uint32_t size = 0;    // how many
};

// Runs a filter on mem (kFilter29MemSize + kFilter29MemGuard bytes) holding
// the block. r: the seven initial registers (r[4] the block length, r[6] the
// block's offset in the entry's output, r[0]/r[1] the filter parameters).
// Parameters the filter cannot work with leave the block unchanged, as the
// reference machine does.
Filter29Result RunFilter29(Filter29Type type, const uint32_t r[7], uint8_t* mem);

}  // namespace extraer::rar::detail
