// Linked into a test build of the program (extraer_alloc_fault): makes the
// Nth allocation fail, N from EXTRAER_FAIL_ALLOCATION, so that a test can
// walk N over every allocation a run makes. Counted are all of the C++
// allocations (every form of operator new) and the program's own checked
// paths that go around new (mapped dictionaries and models). With
// EXTRAER_ALLOCATION_COUNT=FILE the run writes how many it made to FILE at
// exit, which tells the walk where to stop.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/memory.h"

namespace {

long failAt = -1;  // never, unless set
long made = 0;
const char* countFile = nullptr;
bool ready = false;

void WriteCount() {
  if (countFile == nullptr) return;
  int fd = ::open(countFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%ld\n", made);
  if (n > 0) (void)!::write(fd, text, static_cast<size_t>(n));
  ::close(fd);
}

// Before main too: the first allocation may come from a static initializer.
bool FailThisOne() {
  if (!ready) {
    ready = true;
    if (const char* n = std::getenv("EXTRAER_FAIL_ALLOCATION")) failAt = std::atol(n);
    countFile = std::getenv("EXTRAER_ALLOCATION_COUNT");
    std::atexit(WriteCount);
  }
  return ++made == failAt;
}

// What the library's operator new does, with the failure put in: ask the
// new-handler for room and try again, or give up when there is none.
void* Allocate(size_t size, size_t align, bool nothrow) {
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (!FailThisOne()) {
      p = align <= alignof(std::max_align_t) ? std::malloc(size)
                                             : std::aligned_alloc(align, (size + align - 1) / align * align);
    }
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (nothrow) return nullptr;
      // bad_alloc cannot be thrown in this build: end as an uncaught one would.
      std::fputs("alloc_fault: unhandled allocation failure\n", stderr);
      std::abort();
    }
    handler();
  }
}

const bool hooked = (extraer::SetAllocationFaultHook(FailThisOne), true);

}  // namespace

void* operator new(size_t n) { return Allocate(n, 0, false); }
void* operator new[](size_t n) { return Allocate(n, 0, false); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0, true); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0, true); }
void* operator new(size_t n, std::align_val_t a) { return Allocate(n, static_cast<size_t>(a), false); }
void* operator new[](size_t n, std::align_val_t a) { return Allocate(n, static_cast<size_t>(a), false); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<size_t>(a), true);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<size_t>(a), true);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
