// The standard filters of the RAR 4 format. The format ships each filter
// as a program for its virtual machine; real archivers only ever write the
// same six programs, so this decoder recognises them by length and CRC32 and
// runs a native equivalent instead of interpreting bytecode.
#pragma once

#include <cstddef>
#include <cstdint>

namespace extraer::rar::detail {

enum class Rar4FilterType : uint8_t { kNone, kE8, kE8E9, kItanium, kDelta, kRgb, kAudio };

// The filter machine's memory: a block is copied here, filtered, and taken
// from here (in place, or from the upper half for the delta-like filters).
inline constexpr uint32_t kRar4FilterMemSize = 0x40000;
inline constexpr uint32_t kRar4FilterMemMask = kRar4FilterMemSize - 1;
// Readable bytes kept past the memory so the x86 filter may load 4 bytes at
// its last position without a test.
inline constexpr uint32_t kRar4FilterMemGuard = 16;

// The longest of the standard programs (the audio filter's): no longer
// program is recognised.
inline constexpr uint32_t kRar4MaxProgramSize = 216;

// Which standard filter a program is; kNone for anything else (including a
// program whose leading check byte is not the XOR of the others).
Rar4FilterType RecogniseRar4Filter(const uint8_t* code, size_t size);

struct Rar4FilterResult {
  uint32_t offset = 0;  // where the filtered bytes start inside the memory
  uint32_t size = 0;    // how many
};

// Runs a filter on mem (kRar4FilterMemSize + kRar4FilterMemGuard bytes) holding
// the block. r: the seven initial registers (r[4] the block length, r[6] the
// block's offset in the entry's output, r[0]/r[1] the filter parameters).
// Parameters the filter cannot work with leave the block unchanged, as the
// reference machine does.
Rar4FilterResult RunRar4Filter(Rar4FilterType type, const uint32_t r[7], uint8_t* mem);

}  // namespace extraer::rar::detail
