// CRC-32 (the ZIP/RAR/gzip polynomial, reflected), chainable like zlib's:
// Crc32(Crc32(0, a), b) == Crc32(0, a+b).
#pragma once

#include <cstddef>
#include <cstdint>

namespace extraer {

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size);

}  // namespace extraer
