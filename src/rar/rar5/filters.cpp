#include "rar/rar5/filters.h"

#include <cstring>

#include "common/endian.h"

namespace extraer::rar::detail {
namespace {

}  // namespace

void UndoE8(uint8_t* data, size_t size, uint32_t fileOffset, bool alsoE9) {
  // Addresses were made relative to a virtual 16 MiB image; the encoder only
  // converted values that land inside it, so only those are converted back.
  constexpr uint32_t kImageSize = 0x1000000;
  const uint8_t second = alsoE9 ? 0xE9 : 0xE8;
  size_t i = 0;
  // An opcode needs its four operand bytes inside the block.
  while (i + 4 < size) {
    uint8_t op = data[i++];
    if (op != 0xE8 && op != second) continue;
    uint32_t offset = (fileOffset + static_cast<uint32_t>(i)) & (kImageSize - 1);
    uint32_t addr = LoadLe32(data + i);
    if (addr & 0x80000000u) {
      if (((addr + offset) & 0x80000000u) == 0) StoreLe32(data + i, addr + kImageSize);
    } else if (((addr - kImageSize) & 0x80000000u) != 0) {
      StoreLe32(data + i, addr - offset);
    }
    i += 4;
  }
}

void UndoArm(uint8_t* data, size_t size, uint32_t fileOffset) {
  for (size_t i = 0; i + 3 < size; i += 4) {
    uint8_t* ins = data + i;
    if (ins[3] != 0xEB) continue;  // BL with the "always" condition
    uint32_t target = uint32_t{ins[0]} | uint32_t{ins[1]} << 8 | uint32_t{ins[2]} << 16;
    target -= (fileOffset + static_cast<uint32_t>(i)) / 4;
    ins[0] = static_cast<uint8_t>(target);
    ins[1] = static_cast<uint8_t>(target >> 8);
    ins[2] = static_cast<uint8_t>(target >> 16);
  }
}

void UndoDelta(const uint8_t* src, uint8_t* dst, size_t size, unsigned channels) {
  for (unsigned ch = 0; ch < channels; ++ch) {
    uint8_t prev = 0;
    for (size_t i = ch; i < size; i += channels) {
      prev = static_cast<uint8_t>(prev - *src++);
      dst[i] = prev;
    }
  }
}

}  // namespace extraer::rar::detail
