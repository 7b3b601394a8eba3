#include "common/crc32.h"

#include <isa-l/crc.h>

namespace extraer {

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
  // ISA-L's folding (PCLMUL) routine; it takes a 64-bit length.
  return crc32_gzip_refl(crc, data, static_cast<uint64_t>(size));
}

}  // namespace extraer
