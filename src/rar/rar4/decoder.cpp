// The RAR 1.5-4.x decoder for unpack version 29: LZ blocks with four Huffman
// tables, PPMd blocks (model in ppmd/), and the standard filters run
// natively (filters.cpp).
//
// Positions are absolute byte counts since the window was created; the window
// index is the position masked by the window size. Decoded bytes stay in the
// window until Emit hands them out (through a filter where one covers them),
// so decoding never runs more than a window ahead of the output.
//
// The LZ loop has two speeds: a fast loop that runs while a whole step can
// reach neither the end of the real input, nor the window's end, nor the
// stop position (so it checks none of them per symbol), and a checked path
// that takes one step at a time near those borders and handles block ends
// and filter records.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "rar/rar4/filters.h"
#include "rar/rar4/format.h"
#include "rar/decode/bit_reader.h"
#include "rar/decode/code_lengths.h"
#include "rar/decode/huffman.h"
#include "rar/decode/input_buffer.h"
#include "rar/decode/literal_run.h"
#include "rar/decode/match_copy.h"
#include "rar/rar4/ppmd/ppmd.h"
#include "rar/decode/unpacker.h"
#include "rar/decode/window.h"

namespace extraer::rar::detail {
namespace {

using namespace rar4;  // the format's table sizes and length slots
constexpr uint32_t kLowDistRepeat = 16;

constexpr size_t kMinWindow = size_t{1} << 20;   // room for a whole filter block plus matches
// The file header's three dictionary bits say at most 64 KiB << 7. The
// reader never asks for more; a larger request is refused, not sized.
constexpr uint64_t kMaxDictionary = uint64_t{0x10000} << 7;
constexpr uint64_t kWindowMargin = 1024;         // > longest match (287)
// The fast decode loop's room: one of its steps writes at most two literals
// and a match (<= 262 bytes) and reads at most three refills of 7 bytes plus
// an 8-byte load beyond its start.
constexpr uint64_t kFastOutMargin = 512;
constexpr size_t kFastInMargin = 32;
constexpr size_t kMaxFilters = 1024;
constexpr uint32_t kMaxFilterData = 0x2000 - 0x40;
// Of a filter record only the first bytes are kept: what the parser can use
// is at most the flags' numbers (slot, start, length, seven registers, the
// program and data sizes: 5 bytes each at most), the register mask and the
// longest program recognised; user data is skipped unread. A longer record
// is read past, not stored.
constexpr size_t kRecordKept = 512;
static_assert(kRecordKept >= 12 * 5 + 1 + kRar4MaxProgramSize);
// Filter work (bytes run through filters) an entry may spend per byte it
// writes, plus a fixed allowance. Archivers run each block through one
// filter; a stream that chains hundreds on one block, or filters blocks
// whose output is empty, asks for more and is corrupt.
constexpr uint64_t kFilterWorkPerByte = 4;
constexpr uint64_t kFilterWorkSlack = 4 * uint64_t{kRar4FilterMemSize};
constexpr uint64_t kPpmOverrunLimit = 32;
constexpr uint64_t kNoEnd = ~uint64_t{0};


struct DistSlots {
  uint32_t base[kDC];
  uint8_t bits[kDC];
};

// Slot counts per number of extra bits: 4 with none, 2 each for 1..15, 14
// with 16 and 12 with 18 (the last slot reaches 4 MiB).
constexpr DistSlots MakeDistSlots() {
  constexpr uint8_t kCounts[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
  DistSlots s{};
  uint32_t dist = 0;
  unsigned slot = 0;
  for (unsigned bits = 0; bits < 19; ++bits) {
    for (unsigned j = 0; j < kCounts[bits]; ++j, ++slot, dist += 1u << bits) {
      s.base[slot] = dist;
      s.bits[slot] = static_cast<uint8_t>(bits);
    }
  }
  return s;
}
constexpr DistSlots kDist = MakeDistSlots();
static_assert(kDist.base[kDC - 1] + (1u << kDist.bits[kDC - 1]) == 0x400000);

struct Tables {
  HuffmanTable<kNC, 10> main;
  HuffmanTable<kDC, 9> dist;
  HuffmanTable<kLDC, 7> lowDist;
  HuffmanTable<kRC, 7> rep;
  BitLengthTable bitLen;
};

// MSB-first reader over a filter record; zeros past its end.
class ArrayBits {
 public:
  ArrayBits(const uint8_t* p, size_t size) : p_(p), size_(size) {}
  uint32_t Peek16() const {
    size_t i = pos_ >> 3;
    uint32_t v = (Byte(i) << 16) | (Byte(i + 1) << 8) | Byte(i + 2);
    return (v >> (8 - (pos_ & 7))) & 0xFFFF;
  }
  void Skip(unsigned n) { pos_ += n; }
  size_t BytePos() const { return pos_ >> 3; }
  // The format's variable-length number: 4, 8, 16 or 32 bits after a 2-bit tag.
  uint32_t Number() {
    uint32_t v = Peek16();
    switch (v & 0xC000) {
      case 0:
        Skip(6);
        return (v >> 10) & 0xF;
      case 0x4000:
        if ((v & 0x3C00) == 0) {
          Skip(14);
          return 0xFFFFFF00u | ((v >> 2) & 0xFF);
        }
        Skip(10);
        return (v >> 6) & 0xFF;
      case 0x8000:
        Skip(2);
        v = Peek16();
        Skip(16);
        return v;
      default: {
        Skip(2);
        uint32_t hi = Peek16();
        Skip(16);
        uint32_t lo = Peek16();
        Skip(16);
        return (hi << 16) | lo;
      }
    }
  }

 private:
  uint32_t Byte(size_t i) const { return i < size_ ? p_[i] : 0; }
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
};

struct PendingFilter {
  uint64_t start = 0;
  uint32_t length = 0;
  Rar4FilterType type = Rar4FilterType::kNone;
  uint32_t r[7] = {};
};

// A slot of the stream's filter table: its program and its last block length.
struct FilterSlot {
  Rar4FilterType type = Rar4FilterType::kNone;
  uint32_t oldLength = 0;
};

// Up to N items in one block, allocated on demand without throwing: the
// filter lists grow with the input up to their bound, and a failed
// allocation must fail the archive, not the process.
template <typename T, size_t N>
class BoundedList {
 public:
  // False when the block cannot be allocated.
  bool Reserve() {
    if (!items_) items_.reset(new (std::nothrow) T[N]);
    return items_ != nullptr;
  }
  size_t Size() const { return size_; }
  bool Full() const { return size_ == N; }
  void Clear() { size_ = 0; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  // REQUIRES: Reserve() succeeded and !Full().
  void Push(const T& v) { items_[size_++] = v; }
  // Removes the items [first, last), keeping the order of the rest.
  void Erase(size_t first, size_t last) {
    std::move(items_.get() + last, items_.get() + size_, items_.get() + first);
    size_ -= last - first;
  }

 private:
  std::unique_ptr<T[]> items_;
  size_t size_ = 0;
};

enum class BlockType : uint8_t { kLz, kPpm };

class Rar4Unpacker final : public Unpacker {
 public:
  Rar4Unpacker() = default;
  Rar4Unpacker(const Rar4Unpacker&) = delete;
  Rar4Unpacker& operator=(const Rar4Unpacker&) = delete;

  UnpackStatus Start(ByteStream* packed, uint64_t dictSize, bool solid, uint64_t unpackedSize) override;
  UnpackResult Decode(std::span<uint8_t> out) override;

 private:
  // LZ state that the hot loop keeps in locals.
  struct LzState {
    uint32_t oldDist[4] = {};
    uint32_t lastLength = 0;
    uint32_t prevLowDist = 0;
    uint32_t lowDistRepeat = 0;
  };

  // A match coded with a new distance: far distances get their length bonus,
  // and the distance and length become the ones later codes repeat.
  static uint32_t NewMatch(LzState& st, uint32_t length, uint32_t distance) {
    if (distance >= 0x2000) {
      ++length;
      if (distance >= 0x40000) ++length;
    }
    st.oldDist[3] = st.oldDist[2];
    st.oldDist[2] = st.oldDist[1];
    st.oldDist[1] = st.oldDist[0];
    st.oldDist[0] = distance;
    st.lastLength = length;
    return length;
  }

  bool AllocWindow(uint64_t dictSize, bool keep);
  void ResetForNewStream();

  UnpackStatus ReadTables();
  UnpackStatus ReadPpmHeader();
  UnpackStatus ReadFilterLz(uint64_t unp);
  UnpackStatus ReadFilterPpm(uint64_t unp);
  UnpackStatus AddFilter(uint8_t firstByte, const uint8_t* code, size_t kept, size_t size, uint64_t unp);

  void DecodeSome(uint64_t stop);
  // kDrain: only the codes that produce no output are read, from unp_ on
  // (stop is ignored); the first one that would produce output is consumed
  // but not carried out, and sets drainEnded_.
  template <bool kDrain>
  void DecodeLz(uint64_t stop);
  template <bool kDrain>
  void DecodePpm(uint64_t stop);
  void Drain();

  size_t Emit(uint8_t* out, size_t cap);
  bool SpendFilterWork(uint32_t size);
  bool RunFilterAt(size_t index);

  void Finish(UnpackStatus s) {
    done_ = true;
    endStatus_ = s;
  }
  // The packed data ran out while decoding: a clean end for an entry of
  // unknown size whose stream simply stops, data-exhausted otherwise.
  void RanOut(bool clean) {
    Finish(clean && size_ == kUnknownSize ? UnpackStatus::kEnd : UnpackStatus::kDataExhausted);
  }
  UnpackStatus BitStatus() const {
    if (br_.Failed()) return UnpackStatus::kInputError;
    return br_.PastEnd() ? UnpackStatus::kDataExhausted : UnpackStatus::kMore;
  }

  // A match at unp, which moves past it.
  void Match(uint8_t* win, uint64_t& unp, uint32_t length, uint32_t distance) const {
    CopyMatch(win, window_.Mask(), unp, distance, length);
    unp += length;
  }

  Window window_;
  bool haveHistory_ = false;

  // Input.
  InputBuffer in_;
  BitReader br_;

  // Positions.
  uint64_t unp_ = 0;        // next byte to decode
  uint64_t wr_ = 0;         // next window byte to hand out
  uint64_t fileStart_ = 0;  // position of the entry's first byte
  uint64_t fileEnd_ = kNoEnd;
  uint64_t size_ = kUnknownSize;
  uint64_t produced_ = 0;  // bytes handed out for this entry
  bool done_ = false;
  UnpackStatus endStatus_ = UnpackStatus::kEnd;
  bool inTail_ = false;  // last resync left fewer than 8 real bits
  bool drainEnded_ = false;  // the drain met a code that produces output

  // Block state, carried across solid entries.
  std::unique_ptr<Tables> tables_;
  LzState lz_;
  uint8_t oldTable_[kTableSize] = {};
  bool tablesRead_ = false;
  BlockType blockType_ = BlockType::kLz;
  PpmdH ppm_;
  int escChar_ = 2;

  // Filters: the per-stream table of programs seen and their last block
  // lengths, and the blocks waiting for their data.
  BoundedList<FilterSlot, kMaxFilters> slots_;
  uint32_t lastFilter_ = 0;
  BoundedList<PendingFilter, kMaxFilters> pending_;
  uint64_t filterWork_ = 0;  // bytes run through filters for this entry
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], FreeDeleter> filterMem_;
  uint32_t outOffset_ = 0;  // filtered bytes waiting in filterMem_
  uint32_t outLeft_ = 0;
};

bool Rar4Unpacker::AllocWindow(uint64_t dictSize, bool keep) {
  size_t want = kMinWindow;
  while (want < dictSize) want <<= 1;
  if (want <= window_.Size()) return true;
  // The history stays at the same absolute positions.
  return window_.Grow(want, unp_, keep ? unp_ : 0);
}

void Rar4Unpacker::ResetForNewStream() {
  lz_ = LzState{};
  std::memset(oldTable_, 0, sizeof(oldTable_));
  tablesRead_ = false;
  blockType_ = BlockType::kLz;
  escChar_ = 2;
  slots_.Clear();
  lastFilter_ = 0;
}

UnpackStatus Rar4Unpacker::Start(ByteStream* packed, uint64_t dictSize, bool solid, uint64_t unpackedSize) {
  if (!tables_) {
    tables_.reset(new (std::nothrow) Tables);
    if (!tables_) return UnpackStatus::kNoMemory;
  }
  if (!in_.Reset(packed)) return UnpackStatus::kNoMemory;
  br_.Attach(&in_);
  if (dictSize > kMaxDictionary) return UnpackStatus::kCorruptData;
  if (!AllocWindow(dictSize, solid)) return UnpackStatus::kNoMemory;
  if (!solid || !haveHistory_) ResetForNewStream();
  haveHistory_ = true;
  // Filters never span entries; bytes decoded past the previous entry's end
  // are not part of this one.
  pending_.Clear();
  filterWork_ = 0;
  outLeft_ = 0;
  wr_ = unp_;
  fileStart_ = unp_;
  size_ = unpackedSize;
  fileEnd_ = unpackedSize == kUnknownSize ? kNoEnd : unp_ + unpackedSize;
  produced_ = 0;
  done_ = false;
  endStatus_ = UnpackStatus::kEnd;
  inTail_ = false;
  if (unpackedSize == 0) return UnpackStatus::kMore;  // tables, if any, are read by the drain
  if (!solid || !tablesRead_) {
    UnpackStatus s = ReadTables();
    if (s != UnpackStatus::kMore) {
      Finish(s);
      return s;
    }
  }
  return UnpackStatus::kMore;
}

// ---------------------------------------------------------------------------
// Block headers

UnpackStatus Rar4Unpacker::ReadTables() {
  br_.Align();
  if (!br_.Need()) return BitStatus() == UnpackStatus::kMore ? UnpackStatus::kDataExhausted : BitStatus();
  uint32_t head = br_.Peek16();
  if (head & 0x8000) return ReadPpmHeader();
  blockType_ = BlockType::kLz;
  lz_.prevLowDist = 0;
  lz_.lowDistRepeat = 0;
  if (!(head & 0x4000)) std::memset(oldTable_, 0, sizeof(oldTable_));
  br_.Take(2);

  Tables& t = *tables_;
  uint8_t table[kTableSize];
  if (UnpackStatus s = ReadCodeLengths(br_, t.bitLen, table, kTableSize, oldTable_); s != UnpackStatus::kMore) {
    return s;
  }
  if (!t.main.Build(table) || !t.dist.Build(table + kNC) || !t.lowDist.Build(table + kNC + kDC) ||
      !t.rep.Build(table + kNC + kDC + kLDC)) {
    return UnpackStatus::kCorruptData;
  }
  std::memcpy(oldTable_, table, sizeof(oldTable_));
  tablesRead_ = true;
  return UnpackStatus::kMore;
}

// The PPMd block header starts at a byte boundary with the byte whose top bit
// selected PPMd; from there the model's range decoder reads the same input.
UnpackStatus Rar4Unpacker::ReadPpmHeader() {
  br_.Detach();
  uint8_t flags = in_.GetByte();
  bool restart = (flags & 0x20) != 0;
  uint32_t maxMb = 0;
  if (restart) {
    maxMb = in_.GetByte();
  } else if (!ppm_.HasModel()) {
    return UnpackStatus::kCorruptData;
  }
  if (flags & 0x40) escChar_ = in_.GetByte();
  if (in_.Failed()) return UnpackStatus::kInputError;
  if (in_.Overrun() > 0) return UnpackStatus::kDataExhausted;
  if (restart) {
    int order = (flags & 0x1F) + 1;
    if (order > 16) order = 16 + (order - 16) * 3;
    if (order == 1) return UnpackStatus::kCorruptData;
    if (!ppm_.Restart((size_t{maxMb} + 1) << 20, order)) return UnpackStatus::kNoMemory;
  }
  if (!ppm_.StartDecoder(in_)) return UnpackStatus::kNoMemory;
  if (in_.Failed()) return UnpackStatus::kInputError;
  if (in_.Overrun() > kPpmOverrunLimit) return UnpackStatus::kDataExhausted;
  blockType_ = BlockType::kPpm;
  return UnpackStatus::kMore;
}

// ---------------------------------------------------------------------------
// Filters

UnpackStatus Rar4Unpacker::ReadFilterLz(uint64_t unp) {
  uint32_t first = br_.Bits(8);
  uint32_t length = (first & 7) + 1;
  if (length == 7) {
    length = br_.Bits(8) + 7;
  } else if (length == 8) {
    length = br_.Bits(16);
  }
  if (br_.Bad()) return BitStatus();
  if (length == 0) return UnpackStatus::kCorruptData;
  uint8_t code[kRecordKept];
  const size_t kept = std::min<size_t>(length, kRecordKept);
  for (size_t i = 0; i < kept; ++i) code[i] = static_cast<uint8_t>(br_.Bits(8));
  for (size_t i = kept; i < length && !br_.Bad(); ++i) br_.Bits(8);
  if (br_.Bad()) return BitStatus();
  return AddFilter(static_cast<uint8_t>(first), code, kept, length, unp);
}

UnpackStatus Rar4Unpacker::ReadFilterPpm(uint64_t unp) {
  int first = ppm_.DecodeChar(in_);
  if (first < 0) return UnpackStatus::kCorruptData;
  uint32_t length = (first & 7) + 1;
  if (length == 7) {
    int b = ppm_.DecodeChar(in_);
    if (b < 0) return UnpackStatus::kCorruptData;
    length = static_cast<uint32_t>(b) + 7;
  } else if (length == 8) {
    int b1 = ppm_.DecodeChar(in_);
    int b2 = b1 < 0 ? -1 : ppm_.DecodeChar(in_);
    if (b2 < 0) return UnpackStatus::kCorruptData;
    length = static_cast<uint32_t>(b1) * 256 + static_cast<uint32_t>(b2);
  }
  if (length == 0) return UnpackStatus::kCorruptData;
  uint8_t code[kRecordKept];
  for (uint32_t i = 0; i < length; ++i) {
    int c = ppm_.DecodeChar(in_);
    if (c < 0) return UnpackStatus::kCorruptData;
    if (i < kRecordKept) code[i] = static_cast<uint8_t>(c);
  }
  if (in_.Failed()) return UnpackStatus::kInputError;
  if (in_.Overrun() > kPpmOverrunLimit) return UnpackStatus::kDataExhausted;
  return AddFilter(static_cast<uint8_t>(first), code, std::min<size_t>(length, kRecordKept), length, unp);
}

// A filter record: which table slot (a new program, or one seen before), the
// block's start relative to the decode position and its length, optional
// initial registers, the program for a new slot, optional user data.
// `code` holds the record's first `kept` bytes of `size`.
UnpackStatus Rar4Unpacker::AddFilter(uint8_t firstByte, const uint8_t* code, size_t kept, size_t size,
                                     uint64_t unp) {
  if (!filterMem_) {
    // Made at the first filter: most entries have none, and in a batch of
    // archives every one would otherwise pay for clearing it.
    filterMem_.reset(static_cast<uint8_t*>(std::calloc(kRar4FilterMemSize + kRar4FilterMemGuard, 1)));
    if (!filterMem_) return UnpackStatus::kNoMemory;
  }
  if (!slots_.Reserve() || !pending_.Reserve()) return UnpackStatus::kNoMemory;
  ArrayBits in(code, kept);
  uint32_t slot;
  if (firstByte & 0x80) {
    slot = in.Number();
    if (slot == 0) {
      // Slot 0 restarts the table and drops every waiting block.
      slots_.Clear();
      pending_.Clear();
    } else {
      --slot;
    }
  } else {
    slot = lastFilter_;
  }
  if (slot > slots_.Size()) return UnpackStatus::kCorruptData;
  lastFilter_ = slot;
  const bool isNew = slot == slots_.Size();
  if (isNew) {
    if (slots_.Full()) return UnpackStatus::kCorruptData;
    slots_.Push(FilterSlot{});
  }
  if (pending_.Full()) return UnpackStatus::kCorruptData;

  PendingFilter f;
  uint32_t start = in.Number();
  if (firstByte & 0x40) start += 258;
  f.start = unp + start;
  if (firstByte & 0x20) {
    f.length = in.Number();
    slots_[slot].oldLength = f.length;
  } else {
    f.length = slots_[slot].oldLength;
  }
  f.r[4] = f.length;
  if (firstByte & 0x10) {
    uint32_t mask = in.Peek16() >> 9;
    in.Skip(7);
    for (unsigned i = 0; i < 7; ++i) {
      if (mask & (1u << i)) f.r[i] = in.Number();
    }
  }
  if (isNew) {
    // Only the standard programs are run; anything longer is none of them.
    uint32_t codeSize = in.Number();
    if (codeSize == 0 || codeSize > kRar4MaxProgramSize || in.BytePos() + codeSize > size) {
      return UnpackStatus::kCorruptData;
    }
    uint8_t program[kRar4MaxProgramSize];
    for (uint32_t i = 0; i < codeSize; ++i) {
      program[i] = static_cast<uint8_t>(in.Peek16() >> 8);
      in.Skip(8);
    }
    Rar4FilterType type = RecogniseRar4Filter(program, codeSize);
    if (type == Rar4FilterType::kNone) return UnpackStatus::kCorruptData;
    slots_[slot].type = type;
  }
  f.type = slots_[slot].type;
  if (f.type == Rar4FilterType::kNone) return UnpackStatus::kCorruptData;
  if (firstByte & 8) {
    uint32_t dataSize = in.Number();
    if (dataSize > kMaxFilterData) return UnpackStatus::kCorruptData;
    in.Skip(dataSize * 8);  // user data: no standard filter reads it
  }
  // The machine's memory bounds a block; a longer one cannot be filtered.
  if (f.length > kRar4FilterMemSize) return UnpackStatus::kCorruptData;
  pending_.Push(f);
  return UnpackStatus::kMore;
}

// Whether the entry may run `size` more bytes through a filter whose output
// is `size` masked as the machine does (every run of a chain has the size of
// the chain's output). Counts them when it may.
bool Rar4Unpacker::SpendFilterWork(uint32_t size) {
  const uint64_t written = produced_ + (size & kRar4FilterMemMask);
  if (filterWork_ + size > kFilterWorkPerByte * written + kFilterWorkSlack) return false;
  filterWork_ += size;
  return true;
}

// Runs the waiting filter at `index` (its block is complete in the window)
// and any following ones queued for the same block's output. False when
// that is more filter work than the entry's output allows.
bool Rar4Unpacker::RunFilterAt(size_t index) {
  PendingFilter f = pending_[index];
  if (!SpendFilterWork(f.length)) return false;
  uint8_t* mem = filterMem_.get();
  uint32_t copyLen = std::min<uint32_t>(f.length, kRar4FilterMemSize);
  window_.CopyOut(mem, f.start, copyLen);
  f.r[6] = static_cast<uint32_t>(produced_);
  Rar4FilterResult res = RunRar4Filter(f.type, f.r, mem);
  size_t last = index;
  while (last + 1 < pending_.Size()) {
    PendingFilter& next = pending_[last + 1];
    if (next.start != f.start || next.length != res.size) break;
    if (!SpendFilterWork(next.length)) return false;
    std::memmove(mem, mem + res.offset, res.size);
    next.r[6] = static_cast<uint32_t>(produced_);
    res = RunRar4Filter(next.type, next.r, mem);
    ++last;
  }
  pending_.Erase(index, last + 1);
  outOffset_ = res.offset;
  outLeft_ = res.size;
  wr_ = f.start + f.length;
  return true;
}

// Hands out decoded bytes in order: window bytes up to the next filtered
// block, the filtered block once its data is complete, and so on.
size_t Rar4Unpacker::Emit(uint8_t* out, size_t cap) {
  size_t n = 0;
  while (n < cap && produced_ < size_) {
    size_t room = static_cast<size_t>(std::min<uint64_t>(cap - n, size_ - produced_));
    if (outLeft_ > 0) {
      size_t k = std::min<size_t>(room, outLeft_);
      std::memcpy(out + n, filterMem_.get() + outOffset_, k);
      outOffset_ += static_cast<uint32_t>(k);
      outLeft_ -= static_cast<uint32_t>(k);
      n += k;
      produced_ += k;
      continue;
    }
    // The first waiting block (in the order they were queued) that starts in
    // the decoded range bounds what may go out unfiltered. Blocks that start
    // before the output position (one overlapped by an earlier block) can
    // never apply any more and are dropped. Archivers never write such
    // overlaps; the reference decoder, which compares window offsets, may
    // pick one up again a whole window later, which this one does not.
    uint64_t limit = unp_;
    size_t found = pending_.Size();
    for (size_t i = 0; i < pending_.Size();) {
      if (pending_[i].start < wr_) {
        pending_.Erase(i, i + 1);
        continue;
      }
      if (pending_[i].start < unp_) {
        found = i;
        limit = pending_[i].start;
        break;
      }
      ++i;
    }
    if (wr_ < limit) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(room, limit - wr_));
      window_.CopyOut(out + n, wr_, k);
      wr_ += k;
      produced_ += k;
      n += k;
      continue;
    }
    if (found == pending_.Size()) break;  // everything decoded is out
    const PendingFilter& f = pending_[found];
    if (f.start + f.length > unp_) break;  // block not complete yet
    if (!RunFilterAt(found)) {
      // Nothing decoded after the failed block goes out unfiltered.
      pending_.Clear();
      unp_ = wr_;
      Finish(UnpackStatus::kCorruptData);
      break;
    }
  }
  return n;
}

// ---------------------------------------------------------------------------
// Decoding

void Rar4Unpacker::DecodeSome(uint64_t stop) {
  while (!done_ && unp_ < stop) {
    if (blockType_ == BlockType::kLz) {
      DecodeLz<false>(stop);
    } else {
      DecodePpm<false>(stop);
    }
  }
}

template <bool kDrain>
void Rar4Unpacker::DecodeLz(uint64_t stop) {
  uint8_t* const win = window_.Data();
  const size_t mask = window_.Mask();
  const Tables& t = *tables_;
  uint64_t unp = unp_;
  LzState st = lz_;
  uint64_t bits = br_.bits;
  unsigned count = br_.count;
  const uint8_t* cur = br_.cur;
  const uint8_t* border = br_.border;

  auto save = [&] {
    br_.bits = bits;
    br_.count = count;
    br_.cur = cur;
    br_.border = border;
    unp_ = unp;
    lz_ = st;
  };
  auto load = [&] {
    bits = br_.bits;
    count = br_.count;
    cur = br_.cur;
    border = br_.border;
    unp = unp_;
    st = lz_;
  };
  // Only count's low six bits are the count (the fast loop subtracts whole
  // table entries); BitReader::Refill reads no more.
  auto fill = [&] { BitReader::Refill<true>(bits, count, cur); };
  // A main-table symbol in the fast loop: the entry's low bits are its
  // length, so it is the shift count itself and is subtracted whole.
  auto mainSymbol = [&]() -> uint32_t {
    uint32_t e = t.main.Entry(bits);
    bits <<= (e & 63);
    count -= e;
    return e >> 16;
  };
  auto take = [&](unsigned n) -> uint32_t { return BitReader::Take(bits, count, n); };

  // The rest of a match with a new distance, after its main-table symbol
  // (271 + length slot): the length's extra bits, the distance slot and its
  // extra bits, the low-distance part; then the match bookkeeping. Needs 20
  // valid bits on entry (the length's extra bits and the distance code); it
  // refills before the rest. False on a code no table defines; what it
  // consumed then no longer matters.
  auto newDistanceMatch = [&](uint32_t lengthSlot, uint32_t& length, uint32_t& distance)
                              __attribute__((always_inline)) -> bool {
    length = kLengthBase[lengthSlot] + 3u;
    if (unsigned lb = kLengthBits[lengthSlot]) length += take(lb);
    uint32_t dslot = t.dist.Decode(bits, count);
    if (dslot >= kDC) [[unlikely]] return false;
    fill();
    distance = kDist.base[dslot] + 1;
    unsigned db = kDist.bits[dslot];
    if (dslot > 9) {
      if (db > 4) distance += take(db - 4) << 4;
      if (st.lowDistRepeat > 0) {
        --st.lowDistRepeat;
        distance += st.prevLowDist;
      } else {
        uint32_t low = t.lowDist.Decode(bits, count);
        if (low < 16) {
          distance += low;
          st.prevLowDist = low;
        } else if (low == 16) {
          st.lowDistRepeat = kLowDistRepeat - 1;
          distance += st.prevLowDist;
        } else [[unlikely]] {
          return false;
        }
      }
    } else if (db > 0) {
      distance += take(db);
    }
    length = NewMatch(st, length, distance);
    return true;
  };

  // A match with one of the four old distances (symbols 259-262): the
  // distance moves to the front, a length follows from its own table.
  // False on a code no table defines.
  auto repeatMatch = [&](uint32_t sym, uint32_t& length, uint32_t& distance)
                         __attribute__((always_inline)) -> bool {
    const unsigned idx = sym - 259;
    distance = st.oldDist[idx];
    for (unsigned i = idx; i > 0; --i) st.oldDist[i] = st.oldDist[i - 1];
    st.oldDist[0] = distance;
    const uint32_t lslot = t.rep.Decode(bits, count);
    if (lslot >= kRC) [[unlikely]] return false;
    length = kLengthBase[lslot] + 2u;
    if (unsigned lb = kLengthBits[lslot]) length += take(lb);
    st.lastLength = length;
    return true;
  };
  // A two-byte match at a short distance (symbols 263-270).
  auto shortMatch = [&](uint32_t sym) __attribute__((always_inline)) -> uint32_t {
    const unsigned idx = sym - 263;
    const uint32_t distance = kShortBase[idx] + 1u + take(kShortBits[idx]);
    st.oldDist[3] = st.oldDist[2];
    st.oldDist[2] = st.oldDist[1];
    st.oldDist[1] = st.oldDist[0];
    st.oldDist[0] = distance;
    st.lastLength = 2;
    return distance;
  };

  // Where the current step started: a step found to have read past the
  // data's end is taken back, so its bytes never go out.
  uint64_t stepStart = unp;
  uint32_t sym;
  while (kDrain || unp < stop) {
    // Fast loop: runs while a whole step can reach neither the end of the
    // real input (so no step can overrun it and need taking back), nor the
    // window's end (matches need no wrap), nor `stop`. One refill per step;
    // up to three literals per refill. The rest goes one step at a time
    // through the checked path below.
    if constexpr (!kDrain) {
      const size_t off = unp & mask;
      const uint64_t room = std::min<uint64_t>(stop - unp, window_.Size() - off);
      const intptr_t inRoom = reinterpret_cast<intptr_t>(border) - reinterpret_cast<intptr_t>(cur);
      if (room > kFastOutMargin && inRoom >= static_cast<intptr_t>(kFastInMargin)) {
        uint8_t* const start = win + off;
        uint8_t* dst = start;
        uint8_t* const dstEnd = start + (room - kFastOutMargin);
        const uint8_t* const inEnd = border - kFastInMargin;
        bool special = false;
        do {
          fill();
          if (const unsigned literals = LiteralRun(dst, sym, mainSymbol)) {
            if (literals == 3) continue;
            fill();
          }
          // >= 41 bits here: a length's extra bits and a distance code (20).
          uint32_t length;
          uint32_t distance;
          if (sym >= 271) {
            if (sym >= kNC) [[unlikely]] {
              special = true;
              break;
            }
            if (!newDistanceMatch(sym - 271, length, distance)) [[unlikely]] {
              sym = kHuffBadSymbol;
              special = true;
              break;
            }
          } else if (sym >= 263) {
            distance = shortMatch(sym);
            length = 2;
          } else if (sym >= 259) {
            if (!repeatMatch(sym, length, distance)) [[unlikely]] {
              sym = kHuffBadSymbol;
              special = true;
              break;
            }
          } else if (sym == 258) {
            length = st.lastLength;
            distance = st.oldDist[0];
          } else {
            special = true;  // end of block or a filter
            break;
          }
          const size_t at = static_cast<size_t>(dst - win);
          if (distance - 1 < at) [[likely]] {
            CopyForward(dst, dst - distance, length, distance);
          } else {
            // The source lies behind the window's start (it wraps), or the
            // distance is 0 or a whole window or more.
            size_t src = (at - distance) & mask;
            if (src >= at + length && src + length <= window_.Size()) {
              // A whole window back, clear of the match: no overlap.
              CopyForward(dst, win + src, length, length);
            } else {
              for (uint32_t i = 0; i < length; ++i) {
                dst[i] = win[src];
                src = (src + 1) & mask;
              }
            }
          }
          dst += length;
        } while (dst < dstEnd && cur <= inEnd);
        count &= 63;
        unp += static_cast<uint64_t>(dst - start);
        stepStart = unp;
        if (special) goto haveSymbol;
        if (unp >= stop) break;
      }
    }
    if (cur > border) [[unlikely]] {
      save();
      br_.Resync();
      load();
      if (br_.Failed()) {
        Finish(UnpackStatus::kInputError);
        break;
      }
      uint64_t rem = br_.RemainingBits();
      if (br_.PastEnd() || rem == 0) {
        if (br_.PastEnd()) unp = stepStart;
        RanOut(rem == 0 || inTail_);
        break;
      }
      inTail_ = rem < 8;
    }
    stepStart = unp;
    if (count < 32) fill();
    sym = t.main.Decode(bits, count);
    if constexpr (kDrain) {
      if (sym != 256 && sym != 257) {
        drainEnded_ = true;
        break;
      }
    }
  haveSymbol:  // the fast loop's way in; the drain has no fast loop
    __attribute__((unused));
    if (sym < 256) {
      win[unp & mask] = static_cast<uint8_t>(sym);
      ++unp;
      continue;
    }
    if (sym >= 271) {
      if (sym >= kNC) {
        save();
        Finish(UnpackStatus::kCorruptData);
        return;
      }
      // <= 20 bits used since the fill: 37 left, enough for the length's
      // extra bits and a distance slot.
      uint32_t length;
      uint32_t distance;
      if (!newDistanceMatch(sym - 271, length, distance)) {
        save();
        Finish(UnpackStatus::kCorruptData);
        return;
      }
      Match(win, unp, length, distance);
      continue;
    }
    if (sym == 256) {
      // End of block: a new table follows, or the entry's data ends (and says
      // whether the next solid entry starts with new tables).
      bool newTable;
      bool newFile = false;
      if (take(1)) {
        newTable = true;
      } else {
        newFile = true;
        newTable = take(1) != 0;
      }
      tablesRead_ = !newTable;
      save();
      if (newFile) {
        // An end code made of padding bits is a cut stream, not an end.
        Finish(br_.Overran() ? UnpackStatus::kDataExhausted : UnpackStatus::kEnd);
        return;
      }
      UnpackStatus s = ReadTables();
      if (s != UnpackStatus::kMore) {
        Finish(s);
        return;
      }
      if (blockType_ != BlockType::kLz) return;
      load();
      continue;
    }
    if (sym == 257) {
      save();
      UnpackStatus s = ReadFilterLz(unp);
      if (s != UnpackStatus::kMore) {
        Finish(s);
        return;
      }
      load();
      continue;
    }
    if (sym == 258) {
      if (st.lastLength != 0) Match(win, unp, st.lastLength, st.oldDist[0]);
      continue;
    }
    if (sym < 263) {
      uint32_t length;
      uint32_t distance;
      if (!repeatMatch(sym, length, distance)) {
        save();
        Finish(UnpackStatus::kCorruptData);
        return;
      }
      Match(win, unp, length, distance);
      continue;
    }
    if (sym < 271) {
      Match(win, unp, 2, shortMatch(sym));
      continue;
    }
  }
  save();
  if (!done_ && br_.Overran()) {
    unp_ = stepStart;
    RanOut(inTail_);
  }
}

template <bool kDrain>
void Rar4Unpacker::DecodePpm(uint64_t stop) {
  uint8_t* const win = window_.Data();
  const size_t mask = window_.Mask();
  uint64_t unp = unp_;
  auto fail = [&](UnpackStatus s) {
    unp_ = unp;
    Finish(s);
  };
  auto drainEnd = [&] {
    unp_ = unp;
    drainEnded_ = true;
  };
  while (kDrain || unp < stop) {
    int c = ppm_.DecodeChar(in_);
    if (c < 0) return fail(UnpackStatus::kCorruptData);
    if (in_.Overrun() > kPpmOverrunLimit) [[unlikely]] {
      return fail(in_.Failed() ? UnpackStatus::kInputError : UnpackStatus::kDataExhausted);
    }
    if (c == escChar_) {
      int next = ppm_.DecodeChar(in_);
      if (next < 0) return fail(UnpackStatus::kCorruptData);
      if constexpr (kDrain) {
        if (next != 0 && next != 2 && next != 3) return drainEnd();
      }
      switch (next) {
        case 0: {
          // New tables: LZ or a new PPMd block.
          unp_ = unp;
          br_.Attach(&in_);
          UnpackStatus s = ReadTables();
          if (s != UnpackStatus::kMore) return fail(s);
          if (blockType_ == BlockType::kLz) return;
          continue;
        }
        case 2:
          return fail(UnpackStatus::kEnd);
        case 3: {
          UnpackStatus s = ReadFilterPpm(unp);
          if (s != UnpackStatus::kMore) return fail(s);
          continue;
        }
        case 4: {
          uint32_t distance = 0;
          for (int i = 0; i < 3; ++i) {
            int b = ppm_.DecodeChar(in_);
            if (b < 0) return fail(UnpackStatus::kCorruptData);
            distance = (distance << 8) | static_cast<uint32_t>(b);
          }
          int len = ppm_.DecodeChar(in_);
          if (len < 0) return fail(UnpackStatus::kCorruptData);
          Match(win, unp, static_cast<uint32_t>(len) + 32, distance + 2);
          continue;
        }
        case 5: {
          int len = ppm_.DecodeChar(in_);
          if (len < 0) return fail(UnpackStatus::kCorruptData);
          Match(win, unp, static_cast<uint32_t>(len) + 4, 1);
          continue;
        }
        default:
          break;  // the escape character itself
      }
    }
    if constexpr (kDrain) return drainEnd();
    win[unp & mask] = static_cast<uint8_t>(c);
    ++unp;
  }
  unp_ = unp;
}

// After the entry's last byte: read the codes that follow it and produce no
// output (the end-of-data code, which says whether the next solid entry
// starts with new tables; new tables; filter records), so a solid
// continuation finds the state the encoder had at the declared size. The
// first code that would produce output ends the entry: the rest of its packed
// data is passed over undecoded, so a stream that declares a byte and goes
// on for gigabytes costs no more than its bytes. Errors here no longer
// concern this entry.
void Rar4Unpacker::Drain() {
  if (size_ == 0 && !done_ && !tablesRead_) {
    in_.Ensure(1);
    if (in_.AtEnd()) {
      done_ = true;
      return;
    }
    if (ReadTables() != UnpackStatus::kMore) {
      done_ = true;
      return;
    }
  }
  pending_.Clear();
  outLeft_ = 0;
  drainEnded_ = false;
  while (!done_ && !drainEnded_) {
    if (blockType_ == BlockType::kLz) {
      DecodeLz<true>(unp_);
    } else {
      DecodePpm<true>(unp_);
    }
  }
  wr_ = unp_;
  pending_.Clear();
  done_ = true;
}

UnpackResult Rar4Unpacker::Decode(std::span<uint8_t> out) {
  const DecodedMeter meter(unp_);
  size_t n = 0;
  for (;;) {
    n += Emit(out.data() + n, out.size() - n);
    if (produced_ >= size_) {
      if (!done_) Drain();
      return {n, UnpackStatus::kEnd};
    }
    if (n == out.size()) return {n, UnpackStatus::kMore};
    if (done_) return {n, endStatus_};
    // Decode up to the entry's end (further when filters shortened the
    // output), never more than a window ahead of the output.
    uint64_t target = fileEnd_ > unp_ ? fileEnd_ : unp_ + 0x10000;
    uint64_t limit = wr_ + (window_.Size() - kWindowMargin);
    DecodeSome(std::min(target, limit));
  }
}

}  // namespace

std::unique_ptr<Unpacker> NewRar4Unpacker() { return std::make_unique<Rar4Unpacker>(); }

}  // namespace extraer::rar::detail
