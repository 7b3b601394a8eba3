#include "rar/rar4/ppmd/sub_alloc.h"

#include <sys/mman.h>

#include "common/memory.h"

namespace extraer::rar::detail::ppmd {

namespace {
// Layout of the block: [0, 12) the "none" unit, [12, 12 + size) the model,
// then a unit whose stamp is 0 (stops gluing at the top end) and the list head
// used while gluing.
constexpr uint32_t kHeapStart = kUnitSize;
constexpr uint32_t kStampFree = 0xFFFF;
constexpr uint32_t kPageBytes = 4096;
// How far ahead of the allocation ends pages are faulted: eight pages, so a
// model that stops early wastes at most that much on each end.
constexpr uint32_t kPrepareBytes = 8 * kPageBytes;
// A model that has grown past kHugeAfterBytes in a block of at least
// kHugeBlockBytes gets huge pages for the rest of it: its accesses are
// scattered over the block, and with 4 KiB pages most of them also miss the
// TLB. A small model stays on small pages, where a huge page would have to be
// cleared whole for a few units.
constexpr size_t kHugeBlockBytes = size_t{4} << 20;
constexpr uint32_t kHugeAfterBytes = uint32_t{1} << 20;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif

// Glue list fields of a free block: stamp at +0, units at +2, next at +4,
// prev at +8.
struct Blk {
  uint8_t* base;
  uint16_t Stamp(uint32_t p) const { return LoadLe16(base + p); }
  uint32_t Nu(uint32_t p) const { return LoadLe16(base + p + 2); }
  uint32_t Next(uint32_t p) const { return LoadLe32(base + p + 4); }
  uint32_t Prev(uint32_t p) const { return LoadLe32(base + p + 8); }
  void SetStamp(uint32_t p, uint32_t v) const { StoreLe16(base + p, v); }
  void SetNu(uint32_t p, uint32_t v) const { StoreLe16(base + p + 2, v); }
  void SetNext(uint32_t p, uint32_t v) const { StoreLe32(base + p + 4, v); }
  void SetPrev(uint32_t p, uint32_t v) const { StoreLe32(base + p + 8, v); }
  void InsertAfter(uint32_t p, uint32_t head) const {
    uint32_t next = Next(head);
    SetPrev(p, head);
    SetNext(p, next);
    SetPrev(next, p);
    SetNext(head, p);
  }
  void Remove(uint32_t p) const {
    uint32_t prev = Prev(p);
    uint32_t next = Next(p);
    SetNext(prev, next);
    SetPrev(next, prev);
  }
};
}  // namespace

namespace {
// The block of the last model that ended, kept for the next one of the
// process: a folder of small PPMd archives would otherwise map, fault in
// and unmap a block of tens of MiB per archive, which costs as much as
// decoding a few KB. Its pages hold an old model: a sound model writes every
// unit before it reads it, and a broken one reads only inside its block, as
// after a restart in the same block. Only blocks up to kSpareMaxBytes are
// kept, so what stays resident between archives is bounded. The program
// decodes on one thread.
// Under a limit of the address space (as a service unit may set) the block
// is not kept: it would take room that the next archive's window may need.
struct SpareBlock {
  uint8_t* base = nullptr;
  size_t bytes = 0;
  uint32_t loReady = 0;
  uint32_t hiReady = 0;
  uint32_t prepared = 0;
};
SpareBlock spare;
constexpr size_t kSpareMaxBytes = size_t{64} << 20;

void DropSpare() {
  if (spare.base != nullptr) UnmapPages(spare.base, spare.bytes);
  spare = SpareBlock{};
}
}  // namespace

SubAllocator::~SubAllocator() {
  if (base_ != nullptr && spare.base == nullptr && allocBytes_ <= kSpareMaxBytes && AddressSpaceUnlimited()) {
    spare = SpareBlock{base_, allocBytes_, loReady_, hiReady_, prepared_};
    base_ = nullptr;
  }
  Release();
}

void SubAllocator::Release() {
  if (base_ != nullptr) UnmapPages(base_, allocBytes_);
  base_ = nullptr;
  size_ = 0;
  allocBytes_ = 0;
}

bool SubAllocator::Allocate(size_t bytes) {
  if (bytes < kMinModelBytes || bytes > kMaxModelBytes) return false;
  const size_t want = kHeapStart + bytes + 3 * kUnitSize;
  if (base_ != nullptr && want <= allocBytes_) {
    // A model that fits the block held keeps it: a stream may restart the
    // model every few bytes, and a new mapping each time (and its page
    // faults) would cost far more than the decoding. The model's own size
    // stays the one asked for; which allocation fails depends on it alone.
    size_ = bytes;
    return true;
  }
  Release();
  if (spare.base != nullptr && want <= spare.bytes) {
    base_ = spare.base;
    allocBytes_ = spare.bytes;
    loReady_ = spare.loReady;
    hiReady_ = spare.hiReady;
    prepared_ = spare.prepared;
    size_ = bytes;
    spare = SpareBlock{};
    return true;
  }
  DropSpare();  // too small for this model: its room goes to the new block
  // Anonymous pages straight from the kernel: they read as zeros, cost nothing
  // until touched, and a model uses a small part of a large block on short
  // input. (calloc would do the same only for the first block of a process:
  // once a block is freed, malloc's threshold rises and the next one of that
  // size comes from the heap and is cleared byte by byte.) The stream may ask
  // for 256 MiB and touch a few pages of it.
  void* m = MapZeroedPages(want);
  if (m == nullptr) return false;
  base_ = static_cast<uint8_t*>(m);
  allocBytes_ = want;
  loReady_ = hiReady_ = 0;
  prepared_ = 0;
  size_ = bytes;
  return true;
}

void SubAllocator::Init() {
  std::memset(freeList_, 0, sizeof freeList_);
  nonEmpty_ = 0;
  const uint32_t size = static_cast<uint32_t>(size_);
  heapStart_ = kHeapStart;
  heapEnd = kHeapStart + size;
  pText = heapStart_;
  // Seven eighths of the block (whole units) for the units area.
  uint32_t size2 = kUnitSize * (size / 8 / kUnitSize * 7);
  uint32_t size1 = size - size2;
  unitsStart = loUnit_ = heapStart_ + size1;
  hiUnit_ = loUnit_ + size2;
  // A restart in the same block keeps what an earlier model prepared; a new
  // block starts with nothing. The marks only save faults: after a restart
  // with another size they may count pages as prepared that are not (the
  // ends of the units area moved), and those fault in one by one when first
  // touched, once for the life of the block.
  if (loReady_ < loUnit_ || loReady_ > hiUnit_) loReady_ = loUnit_;
  if (hiReady_ < loUnit_ || hiReady_ > hiUnit_) hiReady_ = hiUnit_;
  glueCount_ = 0;
  // The "none" unit: reads as a context with 256 symbols whose fields point
  // nowhere, and the stop unit past the end never looks free.
  std::memset(base_, 0, kHeapStart);
  StoreLe16(base_, 256);
  std::memset(base_ + heapEnd, 0, 2 * kUnitSize);
  listHead_ = heapEnd + kUnitSize;
}

void SubAllocator::Populate(uint32_t from, uint32_t to) {
  if (prepared_ < kHugeAfterBytes) {
    prepared_ += to - from;
    if (prepared_ >= kHugeAfterBytes && allocBytes_ >= kHugeBlockBytes) madvise(base_, allocBytes_, MADV_HUGEPAGE);
  }
  if (!populate_) return;
  const uint32_t start = from & ~(kPageBytes - 1);
  if (madvise(base_ + start, to - start, MADV_POPULATE_WRITE) != 0) populate_ = false;
}

void SubAllocator::PrepareHi() {
  // Down to the page holding hiUnit_ at least, whole pages below it, never
  // into the low end's units (they are touched already).
  uint32_t to = hiReady_;
  uint32_t from = hiUnit_ > kPrepareBytes ? (hiUnit_ - kPrepareBytes) & ~(kPageBytes - 1) : 0;
  if (from < loUnit_) from = loUnit_;
  hiReady_ = from;
  if (to > from) Populate(from, to);
}

void SubAllocator::PrepareLo() {
  uint32_t from = loReady_;
  uint32_t to = (loUnit_ + kPrepareBytes) & ~(kPageBytes - 1);
  if (to > hiUnit_) to = hiUnit_;
  if (to < loUnit_) to = loUnit_;
  loReady_ = to;
  if (to > from) Populate(from, to);
}

void SubAllocator::SplitBlock(uint32_t p, uint32_t oldIdx, uint32_t newIdx) {
  uint32_t diff = IndexToUnits(oldIdx) - IndexToUnits(newIdx);
  p += IndexToUnits(newIdx) * kUnitSize;
  uint32_t i = UnitsToIndex(diff);
  if (IndexToUnits(i) != diff) {
    --i;
    InsertNode(p, i);
    uint32_t k = IndexToUnits(i);
    p += k * kUnitSize;
    diff -= k;
  }
  InsertNode(p, UnitsToIndex(diff));
}

void SubAllocator::GlueFreeBlocks() {
  const Blk b{base_};
  const uint32_t head = listHead_;
  // Stop merging at the unused gap between the two ends of the units area.
  if (loUnit_ != hiUnit_) b.SetStamp(loUnit_, 0);
  b.SetNext(head, head);
  b.SetPrev(head, head);
  for (uint32_t i = 0; i < kNumIndexes; ++i) {
    while (freeList_[i] != 0) {
      uint32_t p = RemoveNode(i);
      b.InsertAfter(p, head);
      b.SetStamp(p, kStampFree);
      b.SetNu(p, IndexToUnits(i));
    }
  }
  for (uint32_t p = b.Next(head); p != head; p = b.Next(p)) {
    for (;;) {
      uint32_t p1 = p + b.Nu(p) * kUnitSize;
      if (b.Stamp(p1) != kStampFree || b.Nu(p) + b.Nu(p1) >= 0x10000) break;
      b.Remove(p1);
      b.SetNu(p, b.Nu(p) + b.Nu(p1));
    }
  }
  for (uint32_t p = b.Next(head); p != head; p = b.Next(head)) {
    b.Remove(p);
    uint32_t sz = b.Nu(p);
    for (; sz > 128; sz -= 128, p += 128 * kUnitSize) InsertNode(p, kNumIndexes - 1);
    uint32_t i = UnitsToIndex(sz);
    if (IndexToUnits(i) != sz) {
      --i;
      uint32_t k = sz - IndexToUnits(i);
      InsertNode(p + (sz - k) * kUnitSize, k - 1);
    }
    InsertNode(p, i);
  }
}

uint32_t SubAllocator::AllocUnitsRare(uint32_t idx) {
  if (glueCount_ == 0) {
    glueCount_ = 255;
    GlueFreeBlocks();
    if (freeList_[idx] != 0) return RemoveNode(idx);
  }
  // The smallest larger class with a free block.
  uint64_t larger = nonEmpty_ & (~uint64_t{0} << (idx + 1));
  while (larger != 0 && freeList_[__builtin_ctzll(larger)] == 0) {
    nonEmpty_ &= ~(larger & -larger);
    larger &= larger - 1;
  }
  if (larger == 0) {
    glueCount_ = (glueCount_ - 1) & 0xFF;
    // Last resort: take the units from the top of the text area.
    uint32_t bytes = IndexToUnits(idx) * kUnitSize;
    if (unitsStart - pText > bytes) {
      unitsStart -= bytes;
      return unitsStart;
    }
    return 0;
  }
  const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(larger));
  uint32_t p = RemoveNode(i);
  SplitBlock(p, i, idx);
  return p;
}

}  // namespace extraer::rar::detail::ppmd
