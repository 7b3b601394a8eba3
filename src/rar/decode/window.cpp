#include "rar/decode/window.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "common/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define EXTRAER_RAR_HEAP_WINDOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXTRAER_RAR_HEAP_WINDOW 1
#endif
#endif

namespace extraer::rar::detail {
namespace {

#ifdef EXTRAER_RAR_HEAP_WINDOW
// Under AddressSanitizer windows up to this size come from the heap, whose
// bounds it checks (anonymous pages would hide an access past the end);
// larger ones (a RAR 5.0 dictionary of up to 4 GiB) stay anonymous pages
// that cost only what is written.
constexpr size_t kHeapWindowLimit = size_t{256} << 20;
bool OnHeap(size_t size) { return size <= kHeapWindowLimit; }
#else
bool OnHeap(size_t) { return false; }
#endif

// The mapped window of the last decoder that ended, kept for the next one
// of the process that asks for the same size and takes any bytes: a folder
// of archives would otherwise map, fault in, zero and unmap a window of
// several MiB per archive, a fifth of the time a small archive takes. Only
// up to kSpareMaxBytes, and only without a limit on the address space, so
// what stays resident between archives is bounded and a service's limit
// keeps its room for the next window. The program decodes on one thread.
struct SpareWindow {
  uint8_t* data = nullptr;
  size_t size = 0;
};
SpareWindow spare;
constexpr size_t kSpareMaxBytes = size_t{64} << 20;

}  // namespace

bool Window::Grow(size_t size, uint64_t pos, uint64_t keep, Fill fill) {
  uint8_t* fresh;
  if (OnHeap(size)) {
    fresh = AllocationFaultInjected() ? nullptr : static_cast<uint8_t*>(std::calloc(size, 1));
    if (!fresh) return false;
  } else if (fill == Fill::kAny && spare.data != nullptr && spare.size == size) {
    fresh = spare.data;
    spare = SpareWindow{};
  } else {
    void* m = MapZeroedPages(size);
    if (m == nullptr) return false;
    // Large pages: one fault per 2 MiB instead of 512 while the window fills.
    madvise(m, size, MADV_HUGEPAGE);
    fresh = static_cast<uint8_t*>(m);
  }
  if (data_) {
    if (keep > size_) keep = size_;
    if (keep > pos) keep = pos;
    for (uint64_t q = pos - keep; q < pos;) {
      const size_t from = q & (size_ - 1);
      const size_t to = q & (size - 1);
      size_t n = static_cast<size_t>(pos - q);
      if (n > size_ - from) n = size_ - from;
      if (n > size - to) n = size - to;
      std::memcpy(fresh + to, data_ + from, n);
      q += n;
    }
  }
  Release();
  data_ = fresh;
  size_ = size;
  fill_ = fill;
  return true;
}

void Window::CopyOut(uint8_t* dst, uint64_t from, size_t n) const {
  if (n == 0) return;  // dst may then be null, which memcpy must not be given
  const size_t at = from & (size_ - 1);
  const size_t first = size_ - at;
  if (first >= n) {
    std::memcpy(dst, data_ + at, n);
  } else {
    std::memcpy(dst, data_ + at, first);
    std::memcpy(dst + first, data_, n - first);
  }
}

void Window::Release() {
  if (data_ && OnHeap(size_)) {
    std::free(data_);
  } else if (data_ && fill_ == Fill::kAny && spare.data == nullptr && size_ <= kSpareMaxBytes &&
             AddressSpaceUnlimited()) {
    // Only a window that took any bytes is kept: the next decoder of its
    // kind asks for the same, while a zeroed one (RAR 1.5-4.x, 1-4 MiB)
    // would never be taken and would only add to the resident memory.
    spare = SpareWindow{data_, size_};
  } else if (data_) {
    UnmapPages(data_, size_);
  }
  data_ = nullptr;
  size_ = 0;
}

}  // namespace extraer::rar::detail
