/*
 * Turns absolute branch targets in a block of ARM code back into relative ones, in place.
 */
#include "rar/rar5/filters.h"

namespace extraer::rar::detail {

void UndoArm(uint8_t* data, size_t size, uint32_t fileOffset) {
  for (size_t i = 0; i + 3 < size; i += 4) {
    uint8_t* ins = data + i;
    if (ins[3] != 0xEB) continue;  // BL with the "always" condition
    uint32_t target = uint32_t{ins[0]} | uint32_t{ins[1]} << 8 | uint32_t{ins[2]} << 16;
    // Targets count 4-byte words: at offset 0x100, a stored 0x50 becomes 0x10.
    target -= (fileOffset + static_cast<uint32_t>(i)) / 4;
    ins[0] = static_cast<uint8_t>(target);
    ins[1] = static_cast<uint8_t>(target >> 8);
    ins[2] = static_cast<uint8_t>(target >> 16);
  }
}

}  // namespace extraer::rar::detail
