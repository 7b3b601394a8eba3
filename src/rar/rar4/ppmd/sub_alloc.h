// Suballocator of the PPMd variant H model: one memory block, carved into
// 12-byte units. The low part of the block is the text area (the raw history
// bytes that stand in for contexts not yet created); the rest is the units
// area, handed out from its low end for state arrays and from its high end for
// contexts, with free lists per size class.
//
// Every reference is a 32-bit offset into the block, never a pointer. Offset 0
// is a reserved, always readable unit that stands for "none", so a stray null
// reference reads harmless bytes instead of faulting. Which allocation fails
// (and so when the model restarts) is part of the format: the size classes,
// the splitting and the gluing of free blocks must stay exactly as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/endian.h"

namespace extraer::rar::detail::ppmd {

inline constexpr uint32_t kUnitSize = 12;
inline constexpr int kNumIndexes = 38;  // 4 classes of step 1, 4 of 2, 4 of 3, 26 of 4
inline constexpr size_t kMaxModelBytes = size_t{256} << 20;
inline constexpr size_t kMinModelBytes = size_t{1} << 12;

namespace tables {
struct UnitTables {
  uint8_t indexToUnits[kNumIndexes];
  uint8_t unitsToIndex[128];
};
constexpr UnitTables MakeUnitTables() {
  UnitTables t{};
  int i = 0;
  int k = 1;
  for (; i < 4; ++i, k += 1) t.indexToUnits[i] = static_cast<uint8_t>(k);
  for (++k; i < 8; ++i, k += 2) t.indexToUnits[i] = static_cast<uint8_t>(k);
  for (++k; i < 12; ++i, k += 3) t.indexToUnits[i] = static_cast<uint8_t>(k);
  for (++k; i < kNumIndexes; ++i, k += 4) t.indexToUnits[i] = static_cast<uint8_t>(k);
  for (int units = 1, idx = 0; units <= 128; ++units) {
    if (t.indexToUnits[idx] < units) ++idx;
    t.unitsToIndex[units - 1] = static_cast<uint8_t>(idx);
  }
  return t;
}
inline constexpr UnitTables kUnits = MakeUnitTables();
static_assert(kUnits.indexToUnits[kNumIndexes - 1] == 128);
static_assert(kUnits.unitsToIndex[127] == kNumIndexes - 1);
static_assert(kUnits.unitsToIndex[4] == 4 && kUnits.unitsToIndex[5] == 4);
}  // namespace tables

inline uint32_t IndexToUnits(uint32_t idx) { return tables::kUnits.indexToUnits[idx]; }
inline uint32_t UnitsToIndex(uint32_t units) { return tables::kUnits.unitsToIndex[units - 1]; }

class SubAllocator {
 public:
  SubAllocator() = default;
  ~SubAllocator();
  SubAllocator(const SubAllocator&) = delete;
  SubAllocator& operator=(const SubAllocator&) = delete;

  // Makes a block for a model of `bytes` bytes; keeps the current one when the
  // model fits in it. False when the size is out of range or allocation fails
  // (the old block is then gone).
  bool Allocate(size_t bytes);
  bool Allocated() const { return base_ != nullptr; }

  // Empties the block: text area at the bottom, units above it.
  void Init();

  uint8_t* Base() const { return base_; }

  // Offsets of units; 0 means the allocation failed.
  uint32_t AllocContext() {
    if (hiUnit_ != loUnit_) {
      hiUnit_ -= kUnitSize;
      if (hiUnit_ < hiReady_) PrepareHi();
      return hiUnit_;
    }
    if (freeList_[0] != 0) return RemoveNode(0);
    return AllocUnitsRare(0);
  }

  uint32_t AllocUnits(uint32_t units) {
    uint32_t idx = UnitsToIndex(units);
    if (freeList_[idx] != 0) return RemoveNode(idx);
    uint32_t bytes = IndexToUnits(idx) * kUnitSize;
    if (hiUnit_ - loUnit_ >= bytes) {
      uint32_t r = loUnit_;
      loUnit_ += bytes;
      if (loUnit_ > loReady_) PrepareLo();
      return r;
    }
    return AllocUnitsRare(idx);
  }

  // Grows an array of oldUnits units by one unit (moving it when its size
  // class changes). 0 when out of memory; the old array is then untouched.
  uint32_t ExpandUnits(uint32_t old, uint32_t oldUnits) {
    uint32_t i0 = UnitsToIndex(oldUnits);
    uint32_t i1 = UnitsToIndex(oldUnits + 1);
    if (i0 == i1) return old;
    uint32_t p = AllocUnits(oldUnits + 1);
    if (p != 0) {
      std::memmove(base_ + p, base_ + old, oldUnits * kUnitSize);
      InsertNode(old, i0);
    }
    return p;
  }

  uint32_t ShrinkUnits(uint32_t old, uint32_t oldUnits, uint32_t newUnits) {
    uint32_t i0 = UnitsToIndex(oldUnits);
    uint32_t i1 = UnitsToIndex(newUnits);
    if (i0 == i1) return old;
    if (freeList_[i1] != 0) {
      uint32_t p = RemoveNode(i1);
      std::memmove(base_ + p, base_ + old, newUnits * kUnitSize);
      InsertNode(old, i0);
      return p;
    }
    SplitBlock(old, i0, i1);
    return old;
  }

  void FreeUnits(uint32_t p, uint32_t units) { InsertNode(p, UnitsToIndex(units)); }

  // Text area: the history bytes grow from heapStart_ towards unitsStart.
  uint32_t pText = 0;
  uint32_t unitsStart = 0;
  uint32_t heapEnd = 0;  // one past the model's last byte

 private:
  // A free block keeps the link to the next one of its class at +4 (the first
  // four bytes are the stamp and size while blocks are glued).
  void InsertNode(uint32_t p, uint32_t idx) {
    StoreLe32(base_ + p + 4, freeList_[idx]);
    freeList_[idx] = p;
    nonEmpty_ |= uint64_t{1} << idx;
  }
  uint32_t RemoveNode(uint32_t idx) {
    uint32_t p = freeList_[idx];
    freeList_[idx] = LoadLe32(base_ + p + 4);
    return p;
  }

  void Release();
  // The two ends of the units area grow into untouched pages; these fault
  // them in a few at a time, ahead of use (one system call instead of a fault
  // per page, which on a virtual machine costs several microseconds each).
  void PrepareHi();
  void PrepareLo();
  void Populate(uint32_t from, uint32_t to);
  void SplitBlock(uint32_t p, uint32_t oldIdx, uint32_t newIdx);
  void GlueFreeBlocks();
  uint32_t AllocUnitsRare(uint32_t idx);

  uint8_t* base_ = nullptr;
  size_t size_ = 0;        // model bytes, as the stream asked for
  size_t allocBytes_ = 0;  // the mapping: the largest model it held plus the reserved units
  uint32_t heapStart_ = 0;
  uint32_t loUnit_ = 0;
  uint32_t hiUnit_ = 0;
  uint32_t loReady_ = 0;   // units below this offset are in faulted pages
  uint32_t hiReady_ = 0;   // units at and above it are
  bool populate_ = true;   // whether the kernel populates on request
  uint32_t prepared_ = 0;  // bytes prepared in this block, up to kHugeAfterBytes
  uint32_t listHead_ = 0;  // scratch unit past the end used while gluing
  uint32_t glueCount_ = 0;
  uint32_t freeList_[kNumIndexes] = {};
  // Bit i is set whenever freeList_[i] is not empty: a model that has filled
  // its block looks for a larger free class on most allocations, and the
  // first one is then an instruction away instead of a scan of all classes.
  // Taking a block leaves the bit alone (the common path stays as it was);
  // the search clears the bits of classes it finds empty, once each.
  uint64_t nonEmpty_ = 0;
  static_assert(kNumIndexes < 64);
};

}  // namespace extraer::rar::detail::ppmd
