// Fixed-width loads and stores in a given byte order, at any alignment. The
// memcpy keeps them free of alignment and aliasing trouble; on a little-endian
// machine the little-endian ones compile to plain moves and the big-endian
// load to one move and a byte swap.
#pragma once

#include <cstdint>
#include <cstring>

namespace extraer {

namespace detail {
inline constexpr bool kLittleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
}  // namespace detail

// Always inlined: each is one load or store, and a copy the compiler left
// out of line in a large decoding loop would cost a call per field.
[[gnu::always_inline]] inline uint16_t LoadLe16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return detail::kLittleEndianHost ? v : __builtin_bswap16(v);
}
[[gnu::always_inline]] inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return detail::kLittleEndianHost ? v : __builtin_bswap32(v);
}
[[gnu::always_inline]] inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return detail::kLittleEndianHost ? v : __builtin_bswap64(v);
}
[[gnu::always_inline]] inline void StoreLe16(uint8_t* p, uint32_t v) {
  uint16_t x = static_cast<uint16_t>(v);
  if (!detail::kLittleEndianHost) x = __builtin_bswap16(x);
  std::memcpy(p, &x, 2);
}
[[gnu::always_inline]] inline void StoreLe32(uint8_t* p, uint32_t v) {
  if (!detail::kLittleEndianHost) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
// Big-endian: the RAR bit readers take bits most significant first.
[[gnu::always_inline]] inline uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return detail::kLittleEndianHost ? __builtin_bswap64(v) : v;
}

}  // namespace extraer
