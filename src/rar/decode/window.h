// The decoders' sliding window: a power-of-two byte array indexed by an
// absolute decode position masked by its size.
//
// The pages are anonymous, zero until written and only backed once touched,
// so an archive pays for the bytes it decodes, not for the dictionary size it
// declares. Under AddressSanitizer the window comes from the heap instead
// (up to a size), whose bounds it checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace extraer::rar::detail {

class Window {
 public:
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() { Release(); }

  uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }  // 0 before the first Grow
  size_t Mask() const { return size_ - 1; }

  // What a new window's bytes may hold: zeros, for a decoder that may read
  // a byte it never wrote (the older format defines those as zeros), or
  // anything, for one that never does. The latter lets Grow take the pages
  // of a window of the same size that an earlier decoder released, instead
  // of mapping, faulting in and zeroing them again for every archive.
  enum class Fill : uint8_t { kZeros, kAny };

  // Replaces the window by one of `size` bytes (a power of two, larger than
  // the current one), carrying over the `keep` bytes before absolute position
  // `pos` to the same absolute positions. False when it cannot be allocated;
  // the old window is kept then.
  bool Grow(size_t size, uint64_t pos, uint64_t keep, Fill fill = Fill::kZeros);

  // Copies n <= Size() bytes starting at absolute position `from` to dst.
  void CopyOut(uint8_t* dst, uint64_t from, size_t n) const;

 private:
  void Release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  Fill fill_ = Fill::kZeros;  // of the current window
};

}  // namespace extraer::rar::detail
