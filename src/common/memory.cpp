#include "common/memory.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdlib>
#include <new>

namespace extraer {
namespace {

// Enough for every bounded allocation an archive can still make between the
// failure and the point where it is stopped: the longest names (a RAR 5.0
// header holds at most 2 MiB) and the log line that quotes one.
constexpr size_t kReserveBytes = size_t{4} << 20;

void* reserve = nullptr;
bool ranShort = false;
AllocationFaultHook faultHook = nullptr;

void GiveBackReserve() {
  if (reserve != nullptr) {
    std::free(reserve);
    reserve = nullptr;
    ranShort = true;
    return;  // operator new tries again, now with the reserve's room
  }
  // Nothing left to give: the next failure ends the process, as it would
  // without a handler. RenewMemoryReserve installs the handler again.
  std::set_new_handler(nullptr);
}

}  // namespace

void InstallMemoryReserve() {
  ranShort = false;
  if (reserve == nullptr) reserve = std::malloc(kReserveBytes);
  std::set_new_handler(GiveBackReserve);
}

bool RenewMemoryReserve() {
  InstallMemoryReserve();
  return reserve != nullptr;
}

bool MemoryRanShort() { return ranShort; }

bool TryReserve(std::string& s, size_t n) {
  if (n <= s.capacity()) return true;
  if (n >= s.max_size()) return false;
  // The same size the string asks for below; nothrow new fails without the
  // new-handler's reserve, and freeing it makes the room the string takes.
  void* probe = ::operator new(n + 1, std::nothrow);
  if (probe == nullptr) return false;
  ::operator delete(probe);
  s.reserve(n);
  return true;
}

void* MapZeroedPages(size_t size) {
  if (AllocationFaultInjected()) return nullptr;
  // NORESERVE: a stream may ask for a large block and touch a few pages.
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return m == MAP_FAILED ? nullptr : m;
}

void UnmapPages(void* pages, size_t size) {
  if (pages != nullptr) munmap(pages, size);
}

bool AddressSpaceUnlimited() {
  static const bool unlimited = [] {
    rlimit r{};
    return getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur == RLIM_INFINITY;
  }();
  return unlimited;
}

void SetAllocationFaultHook(AllocationFaultHook hook) { faultHook = hook; }

bool AllocationFaultInjected() { return faultHook != nullptr && faultHook(); }

}  // namespace extraer
