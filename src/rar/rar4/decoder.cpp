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

#include "rar/decode/bit_reader.h"
#include "rar/decode/code_lengths.h"
#include "rar/decode/huffman.h"
#include "rar/decode/input_buffer.h"
#include "rar/decode/literal_run.h"
#include "rar/decode/lz_state.h"
#include "rar/decode/match_copy.h"
#include "rar/decode/unpacker.h"
#include "rar/decode/window.h"
#include "rar/rar4/filters.h"
#include "rar/rar4/format.h"
#include "rar/rar4/ppmd/ppmd.h"

namespace extraer::rar::detail {
namespace {

using namespace rar4;  // the format's table sizes, symbols and length slots
// Low-distance symbol 16 reuses the previous low bits for this many distances.
constexpr uint32_t kLowDistRepeatCount = 16;

// The window the official decoder keeps: 256 KiB for entries that declare
// 64 KiB or 256 KiB, the dictionary size from there up. A distance beyond a
// small dictionary is not an error in this format: it reads whatever that
// window holds there (older bytes, wrapped), so the window must be exactly
// as large for such a match to copy the same bytes. Filter blocks then
// have to fit it (AddFilter).
constexpr size_t kMinWindow = size_t{1} << 18;
// The file header's three dictionary bits say at most 64 KiB << 7. The
// reader never asks for more; a larger request is refused, not sized.
constexpr uint64_t kMaxDictionary = uint64_t{0x10000} << 7;
constexpr uint64_t kWindowMargin = 1024;  // > longest match (287)
// Longest match: the last length slot with all its extra bits, the
// distance bonus, and the base a new distance adds.
constexpr uint32_t kMaxMatch = kLengthBase[kLengthSlots - 1] + (1u << kMaxLengthExtraBits) - 1 + 3 + 2;
// The fast loop's output room: one of its steps writes at most a literal run
// short of one literal, and a match.
constexpr uint64_t kFastOutMargin = 512;
static_assert(kFastOutMargin >= kLiteralRunCodes - 1 + kMaxMatch);
// The widest step of the fast loop: a literal run short of one code, the
// symbol of a new-distance match, its length bits and distance code, then
// (after a refill) the distance's extra bits and low-distance code. Control
// symbols and filter records leave the fast loop.
constexpr unsigned kMaxStepBits = kLiteralRunCodes * kHuffMaxLen + kMaxLengthExtraBits + kHuffMaxLen +
                                  (kMaxDistExtraBits - kLowDistBits) + kHuffMaxLen;
constexpr size_t kFastInMargin = StepInputMargin(kMaxStepBits);
constexpr size_t kMaxFilters = 1024;
constexpr uint32_t kMaxFilterData = 0x2000 - 0x40;
// Of a filter record only the first bytes are kept: what the parser can use
// is at most the flags' numbers (slot, start, length, seven registers, the
// program and data sizes: 5 bytes each at most), the register mask and the
// longest program recognised; user data is skipped unread. A longer record
// is read past, not stored.
constexpr size_t kRecordKept = 512;
static_assert(kRecordKept >= 12 * 5 + 1 + kRar4MaxProgramSize);
// Filter work (bytes run through filters) an archive's entries may spend per
// byte they write, plus one fixed allowance for the whole archive.
// Archivers run each block through one filter; a stream that chains
// hundreds on one block, or filters blocks whose output is empty, asks for
// more and is corrupt.
constexpr uint64_t kFilterWorkPerByte = 4;
constexpr uint64_t kFilterWorkSlack = 4 * uint64_t{kRar4FilterMemSize};
constexpr uint64_t kPpmOverrunLimit = 32;
constexpr uint64_t kNoEnd = ~uint64_t{0};
// A step that starts this close to a window past the last write-out makes
// the official decoder write the window out first.
constexpr uint64_t kOfficialWriteGap = 259;

// The PPMd input's state as a step's status: past the data once the range
// decoder has read more than kPpmOverrunLimit zeros beyond it.
inline UnpackStatus PpmInputStatus(const InputBuffer& in) {
  return InputStatus(in.Failed(), in.Overrun() > kPpmOverrunLimit);
}

// A match of the stream that began at streamStart: where the window would
// be read before that start, it reads zeros. `reach` is how far back the
// window is really read (the distance wrapped to the window, as the format
// has it).
inline void CopyStreamMatch(uint8_t* win, size_t mask, uint64_t pos, uint64_t dist, uint32_t len,
                            uint64_t streamStart) {
  const uint64_t reach = ((dist - 1) & mask) + 1;
  if (reach <= pos - streamStart) [[likely]] {
    CopyMatch(win, mask, pos, dist, len);
    return;
  }
  for (uint32_t i = 0; i < len; ++i, ++pos) win[pos & mask] = reach > pos - streamStart ? 0 : win[(pos - reach) & mask];
}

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

using Tables = LzTables<kNC, 10, kDC, 9, kLDC, 7, kRC, 7>;
static_assert(Tables::kLengths == kTableSize);
static_assert(sizeof(Tables) <= kLzTablesBudget);

// The LZ loop's state, and what the low-distance code may repeat.
struct Cursor : LzCursor<uint32_t> {
  uint32_t prevLowDist;    // the last low-distance bits
  uint32_t lowDistRepeat;  // distances left that reuse them
};
using Match = LzMatch<uint32_t>;

// The byte sources a filter record comes in: the LZ bit stream, or PPMd
// symbols. Next() gives the next byte, or -1 once the source went wrong;
// Status() then (and at the record's end) says how.
class LzRecordBytes {
 public:
  explicit LzRecordBytes(BitReader& br) : br_(br) {}
  int Next() {
    const uint32_t b = br_.Bits(8);
    return br_.Bad() ? -1 : static_cast<int>(b);
  }
  UnpackStatus Status() const { return br_.StepStatus(); }

 private:
  BitReader& br_;
};

class PpmRecordBytes {
 public:
  PpmRecordBytes(PpmdH& ppm, InputBuffer& in) : ppm_(ppm), in_(in) {}
  int Next() {
    const int c = ppm_.DecodeChar(in_);
    if (c < 0) bad_ = true;
    return c;
  }
  UnpackStatus Status() const {
    if (bad_) return UnpackStatus::kCorruptData;
    return PpmInputStatus(in_);
  }

 private:
  PpmdH& ppm_;
  InputBuffer& in_;
  bool bad_ = false;
};

// MSB-first reader over a filter record. Peeks past its end see zeros;
// whether a field was taken from there is for the caller to ask (BitPos).
class ArrayBits {
 public:
  ArrayBits(const uint8_t* p, size_t size) : p_(p), size_(size) {}
  uint32_t Peek16() const {
    size_t i = pos_ >> 3;
    uint32_t v = (Byte(i) << 16) | (Byte(i + 1) << 8) | Byte(i + 2);
    return (v >> (8 - (pos_ & 7))) & 0xFFFF;
  }
  void Skip(size_t n) { pos_ += n; }
  size_t BytePos() const { return pos_ >> 3; }
  size_t BitPos() const { return pos_; }
  // The format's variable-length number: 4, 8, 16 or 32 bits after a 2-bit tag.
  uint32_t Number() {
    uint32_t v = Peek16();
    switch (v & 0xC000) {
      case 0: Skip(6); return (v >> 10) & 0xF;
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
  bool AllocWindow(uint64_t dictSize, bool keep);
  void ResetForNewStream();

  UnpackStatus ReadTables();
  UnpackStatus ReadPpmHeader();
  template <typename Bytes>
  UnpackStatus ReadFilterRecord(Bytes& bytes, uint64_t pos);
  UnpackStatus AddFilter(uint8_t firstByte, const uint8_t* code, size_t kept, size_t size, uint64_t pos);

  UnpackResult DecodeRest(uint64_t maxBytes) override;
  void LookPastEnd();
  // Where the rest must have ended: the format writes the window out once
  // it is full but for a step's margin (kOfficialWriteGap before a window
  // past the entry's start, the earliest such point), and an entry whose
  // output has passed its declared size stops decoding there. A rest that
  // reaches it may have been cut anywhere: the next solid entry fails. The
  // end code right at the declared end is always read.
  uint64_t RestCap() const {
    if (fileEnd_ == kNoEnd) return kNoEnd;
    return std::max(fileEnd_ + 1, fileStart_ + (window_.Size() - kOfficialWriteGap));
  }

  void DecodeSome(uint64_t stop);
  void DecodeLz(uint64_t stop);
  Cursor LoadCursor() const;
  void StoreCursor(const Cursor& c);
  bool FastLoop(Cursor& c, uint64_t room, uint32_t& sym);
  bool CheckedStep(Cursor& c);
  bool ControlStep(Cursor& c, uint32_t sym);
  bool ControlSymbol(uint32_t sym);
  bool CheckInput();
  void DecodePpm(uint64_t stop);

  size_t Emit(uint8_t* out, size_t cap);
  bool SpendFilterWork(uint32_t size);
  bool RunFilterAt(size_t index);

  void Finish(UnpackStatus s) {
    done_ = true;
    endStatus_ = s;
  }
  // The packed data ran out while decoding: a clean end for an entry of
  // unknown size whose stream simply stops, data-exhausted otherwise. Past
  // a declared size too: the format decodes on into bits past the data, so
  // a rest without its end code leaves a window no decoder can know.
  void RanOut(bool clean) {
    Finish(clean && size_ == kUnknownSize && !inRest_ ? UnpackStatus::kEnd : UnpackStatus::kDataExhausted);
  }
  // The PPMd loop stops at pos: the entry ends with s.
  void FailAt(uint64_t pos, UnpackStatus s) {
    pos_ = pos;
    Finish(s);
  }
  // True for kOk; ends the entry with any other status.
  bool Succeeded(UnpackStatus s) {
    if (s == UnpackStatus::kOk) return true;
    Finish(s);
    return false;
  }

  Window window_;
  bool haveHistory_ = false;
  // Where the stream began (its first entry's start, at a multiple of the
  // window size): the format's window starts cleared for each stream, so
  // bytes before this position read as zeros, whatever the window holds.
  uint64_t streamStart_ = 0;

  // Input.
  InputBuffer in_;
  BitReader br_;

  // Positions.
  uint64_t pos_ = 0;         // absolute decode position: the next byte to decode
  uint64_t flushed_ = 0;     // window bytes handed out (or moved to a filter)
  uint64_t checkedPos_ = 0;  // decode position where the current step began
  uint64_t fileStart_ = 0;   // position of the entry's first byte
  uint64_t fileEnd_ = kNoEnd;
  uint64_t size_ = kUnknownSize;
  uint64_t produced_ = 0;  // bytes handed out for this entry
  bool done_ = false;
  UnpackStatus endStatus_ = UnpackStatus::kEnd;
  bool inTail_ = false;         // last resync left fewer than 8 real bits
  bool inRest_ = false;         // DecodeRest: past the declared size, nothing goes out
  bool tablesPending_ = false;  // the entry's stream starts with a block header not read yet
  bool lookedPastEnd_ = false;  // LookPastEnd ran for this entry

  // Block state, carried across solid entries.
  std::unique_ptr<Tables> tables_;
  DistanceHistory<uint32_t> dist_;
  uint32_t lastLength_ = 0;
  uint32_t prevLowDist_ = 0;
  uint32_t lowDistRepeat_ = 0;
  uint8_t oldTable_[kTableSize] = {};
  bool tablesRead_ = false;
  BlockType blockType_ = BlockType::kLz;
  PpmdH ppm_;
  int escChar_ = 2;
  bool ppmInStream_ = false;  // this stream restarted the model

  // Filters: the per-stream table of programs seen and their last block
  // lengths, and the blocks waiting for their data.
  BoundedList<FilterSlot, kMaxFilters> slots_;
  uint32_t lastFilter_ = 0;
  BoundedList<PendingFilter, kMaxFilters> pending_;
  uint64_t filterWork_ = 0;      // bytes run through filters, all entries
  uint64_t producedBefore_ = 0;  // bytes handed out for earlier entries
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
  // The stream's history stays at the same absolute positions; what lies
  // before the stream's start stays zeros.
  return window_.Grow(want, pos_, keep ? pos_ - streamStart_ : 0);
}

void Rar4Unpacker::ResetForNewStream() {
  dist_ = DistanceHistory<uint32_t>{};
  lastLength_ = prevLowDist_ = lowDistRepeat_ = 0;
  std::memset(oldTable_, 0, sizeof(oldTable_));
  tablesRead_ = false;
  blockType_ = BlockType::kLz;
  escChar_ = 2;
  ppmInStream_ = false;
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
  if (!solid || !haveHistory_) {
    ResetForNewStream();
    // At the start of a window lap, so the fast loop's test for a source
    // behind the write position in the same lap also tells it that the
    // source is in this stream; a match reaching further takes the wrapping
    // path (CopyStreamMatch).
    pos_ = (pos_ + window_.Mask()) & ~uint64_t{window_.Mask()};
    streamStart_ = pos_;
  }
  haveHistory_ = true;
  // Filters never span entries; bytes decoded past the previous entry's end
  // are not part of this one.
  pending_.Clear();
  // The filter allowance is the archive's: earlier entries' output counts,
  // and their work too.
  producedBefore_ += produced_;
  outLeft_ = 0;
  flushed_ = pos_;
  fileStart_ = pos_;
  size_ = unpackedSize;
  fileEnd_ = unpackedSize == kUnknownSize ? kNoEnd : pos_ + unpackedSize;
  produced_ = 0;
  done_ = false;
  endStatus_ = UnpackStatus::kEnd;
  inTail_ = false;
  lookedPastEnd_ = false;
  tablesPending_ = !solid || !tablesRead_;
  if (unpackedSize == 0) return UnpackStatus::kOk;  // tables, if any, are read by DecodeRest
  if (tablesPending_) {
    tablesPending_ = false;
    UnpackStatus s = ReadTables();
    if (s != UnpackStatus::kOk) {
      Finish(s);
      return s;
    }
  }
  return UnpackStatus::kOk;
}

// ---------------------------------------------------------------------------
// Block headers

UnpackStatus Rar4Unpacker::ReadTables() {
  br_.Align();
  if (!br_.Need()) return br_.StepStatus();
  uint32_t head = br_.Peek16();
  if (head & 0x8000) return ReadPpmHeader();
  blockType_ = BlockType::kLz;
  prevLowDist_ = 0;
  lowDistRepeat_ = 0;
  if (!(head & 0x4000)) std::memset(oldTable_, 0, sizeof(oldTable_));
  br_.Take(2);

  Tables& t = *tables_;
  uint8_t table[kTableSize];
  if (UnpackStatus s = ReadCodeLengths(br_, t.bitLength, table, kTableSize, oldTable_); s != UnpackStatus::kOk) {
    return s;
  }
  if (!t.Build(table)) return UnpackStatus::kCorruptData;
  std::memcpy(oldTable_, table, sizeof(oldTable_));
  tablesRead_ = true;
  return UnpackStatus::kOk;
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
  } else if (!ppm_.HasModel() || !ppmInStream_) {
    // Only a model this stream made: one left by an earlier entry's stream
    // holds what that stream decoded past its declared size, which no
    // decoder of this entry has read.
    return UnpackStatus::kCorruptData;
  }
  if (flags & 0x40) escChar_ = in_.GetByte();
  // The header's own bytes must all be data.
  if (UnpackStatus s = InputStatus(in_.Failed(), in_.Overrun() > 0); s != UnpackStatus::kOk) return s;
  if (restart) {
    int order = (flags & 0x1F) + 1;
    if (order > 16) order = 16 + (order - 16) * 3;
    if (order == 1) return UnpackStatus::kCorruptData;
    if (!ppm_.Restart((size_t{maxMb} + 1) << 20, order)) return UnpackStatus::kNoMemory;
    ppmInStream_ = true;
  }
  if (!ppm_.StartDecoder(in_)) return UnpackStatus::kNoMemory;
  if (UnpackStatus s = PpmInputStatus(in_); s != UnpackStatus::kOk) return s;
  blockType_ = BlockType::kPpm;
  return UnpackStatus::kOk;
}

// ---------------------------------------------------------------------------
// Filters

// A filter record's framing: its first byte (flags and a short length),
// a longer length when that says so, then the record itself, of which the
// first kRecordKept bytes are kept.
template <typename Bytes>
UnpackStatus Rar4Unpacker::ReadFilterRecord(Bytes& bytes, uint64_t pos) {
  const int first = bytes.Next();
  if (first < 0) return bytes.Status();
  uint32_t length = static_cast<uint32_t>(first & 7) + 1;
  if (length >= 7) {
    const int b1 = bytes.Next();
    const int b2 = b1 < 0 || length == 7 ? 0 : bytes.Next();
    if (b1 < 0 || b2 < 0) return bytes.Status();
    length = length == 7 ? static_cast<uint32_t>(b1) + 7 : static_cast<uint32_t>(b1) * 256 + static_cast<uint32_t>(b2);
  }
  if (length == 0) return UnpackStatus::kCorruptData;
  uint8_t code[kRecordKept];
  for (uint32_t i = 0; i < length; ++i) {
    const int c = bytes.Next();
    if (c < 0) return bytes.Status();
    if (i < kRecordKept) code[i] = static_cast<uint8_t>(c);
  }
  if (UnpackStatus s = bytes.Status(); s != UnpackStatus::kOk) return s;
  return AddFilter(static_cast<uint8_t>(first), code, std::min<size_t>(length, kRecordKept), length, pos);
}

// A filter record: which table slot (a new program, or one seen before), the
// block's start relative to the decode position and its length, optional
// initial registers, the program for a new slot, optional user data.
// `code` holds the record's first `kept` bytes of `size`.
UnpackStatus Rar4Unpacker::AddFilter(uint8_t firstByte, const uint8_t* code, size_t kept, size_t size, uint64_t pos) {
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
  if (!inRest_ && pending_.Full()) return UnpackStatus::kCorruptData;

  PendingFilter f;
  uint32_t start = in.Number();
  if (firstByte & 0x40) start += 258;
  f.start = pos + start;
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
    in.Skip(size_t{dataSize} * 8);  // user data: no standard filter reads it
  }
  // A record shorter than its own fields has no value for the fields past
  // its end: the bytes there are none of the record's.
  if (in.BitPos() > size * 8) return UnpackStatus::kCorruptData;
  // The machine's memory bounds a block, and the block must be whole in the
  // window when it runs, with the decoder's margin ahead of it (a 256 KiB
  // window holds all but the last KiB of the longest block). A longer one
  // cannot be filtered.
  if (f.length > std::min<uint64_t>(kRar4FilterMemSize, window_.Size() - kWindowMargin)) {
    return UnpackStatus::kCorruptData;
  }
  // Past the declared size the block still waits (nothing of it goes out,
  // but the stream's end must not cut it: see DecodeRest).
  if (!pending_.Full()) pending_.Push(f);
  return UnpackStatus::kOk;
}

// The bytes a filter runs over: its size register, which a record may set
// apart from the block length, up to the machine's memory (a filter given
// more does nothing).
uint32_t RunSize(const PendingFilter& f) { return std::min<uint32_t>(f.r[4], kRar4FilterMemSize); }

// Whether the archive may run `size` more bytes through a filter whose output
// is `size` masked as the machine does (every run of a chain has the size of
// the chain's output). Counts them when it may.
bool Rar4Unpacker::SpendFilterWork(uint32_t size) {
  const uint64_t written = producedBefore_ + produced_ + (size & kRar4FilterMemMask);
  if (filterWork_ + size > kFilterWorkPerByte * written + kFilterWorkSlack) return false;
  filterWork_ += size;
  return true;
}

// Runs the waiting filter at `index` (its block is complete in the window)
// and any following ones queued for the same block's output. False when
// that is more filter work than the entry's output allows.
bool Rar4Unpacker::RunFilterAt(size_t index) {
  PendingFilter f = pending_[index];
  if (!SpendFilterWork(RunSize(f))) return false;
  uint8_t* mem = filterMem_.get();
  uint32_t copyLen = std::min<uint32_t>(f.length, kRar4FilterMemSize);
  window_.CopyOut(mem, f.start, copyLen);
  f.r[6] = static_cast<uint32_t>(produced_);
  Rar4FilterResult res = RunRar4Filter(f.type, f.r, mem);
  size_t last = index;
  while (last + 1 < pending_.Size()) {
    PendingFilter& next = pending_[last + 1];
    if (next.start != f.start || next.length != res.size) break;
    if (!SpendFilterWork(RunSize(next))) return false;
    std::memmove(mem, mem + res.offset, res.size);
    next.r[6] = static_cast<uint32_t>(produced_);
    res = RunRar4Filter(next.type, next.r, mem);
    ++last;
  }
  pending_.Erase(index, last + 1);
  outOffset_ = res.offset;
  outLeft_ = res.size;
  flushed_ = f.start + f.length;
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
    // `found` is taken after the loop's erasures: the list may shrink in it.
    constexpr size_t kNone = SIZE_MAX;
    uint64_t limit = pos_;
    size_t found = kNone;
    for (size_t i = 0; i < pending_.Size();) {
      if (pending_[i].start < flushed_) {
        pending_.Erase(i, i + 1);
        continue;
      }
      if (pending_[i].start < pos_) {
        found = i;
        limit = pending_[i].start;
        break;
      }
      ++i;
    }
    if (flushed_ < limit) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(room, limit - flushed_));
      window_.CopyOut(out + n, flushed_, k);
      flushed_ += k;
      produced_ += k;
      n += k;
      continue;
    }
    if (found == kNone) break;  // everything decoded is out
    const PendingFilter& f = pending_[found];
    if (f.start + f.length > pos_) break;  // block not complete yet
    if (!RunFilterAt(found)) {
      // Nothing decoded after the failed block goes out unfiltered.
      pending_.Clear();
      pos_ = flushed_;
      Finish(UnpackStatus::kCorruptData);
      break;
    }
  }
  return n;
}

// ---------------------------------------------------------------------------
// Decoding

void Rar4Unpacker::DecodeSome(uint64_t stop) {
  while (!done_ && pos_ < stop) {
    if (blockType_ == BlockType::kLz) {
      DecodeLz(stop);
    } else {
      DecodePpm(stop);
    }
  }
}

// A match with a new distance, after its main symbol (length slot): the
// length's extra bits and the distance slot, then (after a refill) the
// slot's extra bits and the low-distance part; then the match bookkeeping.
// False on a code no table defines; what it consumed then no longer matters.
[[gnu::always_inline]] inline bool NewDistanceMatch(const Tables& t, Cursor& c, uint32_t lengthSlot, Match& m) {
  static_assert(CanConsume(kMaxDistExtraBits - kLowDistBits + kHuffMaxLen));
  m.length = kLengthBase[lengthSlot] + 3u;
  if (const unsigned extraBits = kLengthBits[lengthSlot]) m.length += c.in.Take(extraBits);
  const uint32_t slot = c.in.Decode(t.dist);
  if (slot >= kDC) [[unlikely]]
    return false;
  c.in.Refill();
  m.dist = kDist.base[slot] + 1;
  const unsigned extraBits = kDist.bits[slot];
  if (slot > kLastPlainDistSlot) {
    if (extraBits > kLowDistBits) m.dist += c.in.Take(extraBits - kLowDistBits) << kLowDistBits;
    if (c.lowDistRepeat > 0) {
      --c.lowDistRepeat;
      m.dist += c.prevLowDist;
    } else {
      const uint32_t low = c.in.Decode(t.lowDist);
      if (low < kLowDistRepeatSym) {
        m.dist += low;
        c.prevLowDist = low;
      } else if (low == kLowDistRepeatSym) {
        c.lowDistRepeat = kLowDistRepeatCount - 1;
        m.dist += c.prevLowDist;
      } else [[unlikely]] {
        return false;
      }
    }
  } else if (extraBits > 0) {
    m.dist += c.in.Take(extraBits);
  }
  if (m.dist >= kLengthBonusDist[0]) {
    ++m.length;
    if (m.dist >= kLengthBonusDist[1]) ++m.length;
  }
  c.dist.Push(m.dist);
  c.lastLength = m.length;
  return true;
}

// A match with one of the four last distances (moved to the front); its
// length follows from its own table. False on a code no table defines.
[[gnu::always_inline]] inline bool OldDistanceMatch(const Tables& t, Cursor& c, uint32_t index, Match& m) {
  m.dist = c.dist.Recall(index);
  const uint32_t slot = c.in.Decode(t.length);
  if (slot >= kRC) [[unlikely]]
    return false;
  m.length = kLengthBase[slot] + 2u;
  if (const unsigned extraBits = kLengthBits[slot]) m.length += c.in.Take(extraBits);
  c.lastLength = m.length;
  return true;
}

// Everything after a main symbol above the literals, up to the copy. Needs
// the bits of a new-distance match's first part valid on entry (see the
// static_assert); refills before more.
[[gnu::always_inline]] inline MatchCode DecodeMatch(const Tables& t, Cursor& c, uint32_t sym, Match& m) {
  static_assert(CanConsume(kLiteralRunCodes * kHuffMaxLen + kMaxLengthExtraBits) &&
                CanConsume(kHuffMaxLen + kMaxLengthExtraBits + kHuffMaxLen) &&
                CanConsume(kHuffMaxLen + kHuffMaxLen + kMaxLengthExtraBits) && CanConsume(kHuffMaxLen + kMaxShortBits));
  if (sym >= kSymNewDist) {
    if (sym >= kNC) [[unlikely]]
      return MatchCode::kBad;
    return NewDistanceMatch(t, c, sym - kSymNewDist, m) ? MatchCode::kMatch : MatchCode::kBad;
  }
  if (sym >= kSymShortDist) {
    const unsigned index = sym - kSymShortDist;
    m.dist = kShortBase[index] + 1u + c.in.Take(kShortBits[index]);
    m.length = 2;
    c.dist.Push(m.dist);
    c.lastLength = 2;
    return MatchCode::kMatch;
  }
  if (sym >= kSymOldDist) {
    return OldDistanceMatch(t, c, sym - kSymOldDist, m) ? MatchCode::kMatch : MatchCode::kBad;
  }
  if (sym == kSymRepeatLast) {
    m.dist = c.dist.d[0];
    m.length = c.lastLength;  // 0 before any match: copies nothing
    return MatchCode::kMatch;
  }
  return MatchCode::kControl;
}

Cursor Rar4Unpacker::LoadCursor() const {
  return Cursor{{BitCursor(br_), pos_, dist_, lastLength_}, prevLowDist_, lowDistRepeat_};
}

void Rar4Unpacker::StoreCursor(const Cursor& c) {
  c.in.Store(br_);
  pos_ = c.pos;
  dist_ = c.dist;
  lastLength_ = c.lastLength;
  prevLowDist_ = c.prevLowDist;
  lowDistRepeat_ = c.lowDistRepeat;
}

// Steps while a whole step can reach neither the end of the real input (so
// no step can overrun it and need taking back), nor the window's end
// (matches need no wrap), nor the stop position (the room given). One
// refill per step; a literal run per refill. True when it stopped at a
// symbol it does not take (a control symbol, or kHuffBadSymbol for a bad
// code), left in sym.
[[gnu::always_inline]] inline bool Rar4Unpacker::FastLoop(Cursor& c, uint64_t room, uint32_t& sym) {
  const Tables& t = *tables_;
  uint8_t* const win = window_.Data();
  const size_t mask = window_.Mask();
  uint8_t* const start = win + (c.pos & mask);
  uint8_t* dst = start;
  uint8_t* const dstEnd = start + (room - kFastOutMargin);
  const uint8_t* const inEnd = br_.border - kFastInMargin;
  bool stopped = false;
  do {
    c.in.Refill();
    if (const unsigned literals = LiteralRun(c.in, t.main, dst, sym)) {
      if (literals == kLiteralRunCodes) continue;
      c.in.Refill();
    }
    Match m;
    const MatchCode code = DecodeMatch(t, c, sym, m);
    if (code != MatchCode::kMatch) [[unlikely]] {
      if (code == MatchCode::kBad) sym = kHuffBadSymbol;
      stopped = true;
      break;
    }
    const size_t at = static_cast<size_t>(dst - win);
    if (m.dist - 1 < at) [[likely]] {
      CopyForward(dst, dst - m.dist, m.length, m.dist);
    } else {
      // The source wraps, or the distance is 0 or a whole window or more.
      CopyStreamMatch(win, mask, c.pos + static_cast<uint64_t>(dst - start), m.dist, m.length, streamStart_);
    }
    dst += m.length;
  } while (dst < dstEnd && c.in.next <= inEnd);
  c.pos += static_cast<uint64_t>(dst - start);
  return stopped;
}

// One step near an edge: one symbol, masked writes. False when the loop
// must stop (see ControlSymbol).
[[gnu::always_inline]] inline bool Rar4Unpacker::CheckedStep(Cursor& c) {
  const Tables& t = *tables_;
  c.in.Refill();
  const uint32_t sym = c.in.DecodeMain(t.main);
  if (sym < 256) {
    window_.Data()[c.pos & window_.Mask()] = static_cast<uint8_t>(sym);
    ++c.pos;
    return true;
  }
  Match m;
  const MatchCode code = DecodeMatch(t, c, sym, m);
  if (code == MatchCode::kMatch) {
    CopyStreamMatch(window_.Data(), window_.Mask(), c.pos, m.dist, m.length, streamStart_);
    c.pos += m.length;
    return true;
  }
  return ControlStep(c, code == MatchCode::kBad ? kHuffBadSymbol : sym);
}

// Hands the cursor to the members around a control symbol's work.
[[gnu::always_inline]] inline bool Rar4Unpacker::ControlStep(Cursor& c, uint32_t sym) {
  StoreCursor(c);
  if (!ControlSymbol(sym)) return false;
  c = LoadCursor();
  return true;
}

// An end of block, a filter record, or a bad code (kHuffBadSymbol), on the
// members. False when the LZ loop must stop: the entry ended or failed, or
// a PPMd block follows.
bool Rar4Unpacker::ControlSymbol(uint32_t sym) {
  if (sym == kSymFilter) {
    LzRecordBytes bytes{br_};
    return Succeeded(ReadFilterRecord(bytes, pos_));
  }
  if (sym != kSymEndBlock) {
    Finish(UnpackStatus::kCorruptData);
    return false;
  }
  // New tables follow, or the entry's data ends (and says whether the next
  // solid entry starts with new tables).
  const bool newFile = br_.Take(1) == 0;
  tablesRead_ = newFile && br_.Take(1) == 0;
  if (newFile) {
    // An end code completed by padding bits is a cut stream: clean only
    // when the code began in the last byte's padding.
    const UnpackStatus s = br_.StepStatus();
    if (s == UnpackStatus::kDataExhausted) {
      RanOut(inTail_);
    } else {
      Finish(s == UnpackStatus::kOk ? UnpackStatus::kEnd : s);
    }
    return false;
  }
  return Succeeded(ReadTables()) && blockType_ == BlockType::kLz;
}

// Refreshes the input view once the read position passed its border. False
// when the entry ended here: the input failed, or the data ran out (a step
// that went past it is taken back).
bool Rar4Unpacker::CheckInput() {
  br_.Resync();
  const UnpackStatus s = br_.StepStatus();
  if (s == UnpackStatus::kInputError) {
    Finish(s);
    return false;
  }
  // A step that went past the data ends cleanly only when it began in the
  // last byte's padding; past the end, RemainingBits is 0 whatever was cut.
  if (s == UnpackStatus::kDataExhausted) {
    pos_ = checkedPos_;
    RanOut(inTail_);
    return false;
  }
  const uint64_t bitsLeft = br_.RemainingBits();
  if (bitsLeft == 0) {
    RanOut(true);
    return false;
  }
  inTail_ = bitsLeft < 8;
  return true;
}

// The fast loop while its margins hold, then checked steps at the edges, the
// input check whenever the read position passes the border.
[[gnu::noinline]] void Rar4Unpacker::DecodeLz(uint64_t stop) {
  Cursor c = LoadCursor();
  checkedPos_ = c.pos;
  while (c.pos < stop) {
    const uint64_t room = std::min<uint64_t>(stop - c.pos, window_.Size() - (c.pos & window_.Mask()));
    const intptr_t inRoom = reinterpret_cast<intptr_t>(br_.border) - reinterpret_cast<intptr_t>(c.in.next);
    if (room > kFastOutMargin && inRoom >= static_cast<intptr_t>(kFastInMargin)) {
      uint32_t sym;
      const bool stopped = FastLoop(c, room, sym);
      checkedPos_ = c.pos;
      if (stopped && !ControlStep(c, sym)) return;
      continue;
    }
    if (c.in.next > br_.border) [[unlikely]] {
      StoreCursor(c);
      if (!CheckInput()) return;
      c = LoadCursor();
    }
    checkedPos_ = c.pos;
    if (!CheckedStep(c)) return;
  }
  StoreCursor(c);
  if (!done_ && br_.Overran()) {
    pos_ = checkedPos_;
    RanOut(inTail_);
  }
}

void Rar4Unpacker::DecodePpm(uint64_t stop) {
  uint8_t* const win = window_.Data();
  const size_t mask = window_.Mask();
  uint64_t pos = pos_;
  while (pos < stop) {
    // Plain bytes straight into the window, up to its end or stop; the
    // loop below sees the escape character that ends a run.
    const size_t at = pos & mask;
    const size_t room = static_cast<size_t>(std::min<uint64_t>(stop - pos, mask + 1 - at));
    const PpmdH::Run r = ppm_.DecodeRun(in_, win + at, room, escChar_, kPpmOverrunLimit);
    pos += r.count;
    if (r.stop == PpmdH::RunStop::kFull) continue;
    if (r.stop == PpmdH::RunStop::kBad) return FailAt(pos, UnpackStatus::kCorruptData);
    if (r.stop == PpmdH::RunStop::kOverrun) return FailAt(pos, PpmInputStatus(in_));
    // An escape: the symbol after it says what it codes.
    int next = ppm_.DecodeChar(in_);
    if (next < 0) return FailAt(pos, UnpackStatus::kCorruptData);
    switch (next) {
      case 0: {
        // New tables: LZ or a new PPMd block.
        pos_ = pos;
        br_.Attach(&in_);
        UnpackStatus s = ReadTables();
        if (s != UnpackStatus::kOk) return FailAt(pos, s);
        if (blockType_ == BlockType::kLz) return;
        continue;
      }
      case 2: return FailAt(pos, UnpackStatus::kEnd);
      case 3: {
        PpmRecordBytes bytes(ppm_, in_);
        UnpackStatus s = ReadFilterRecord(bytes, pos);
        if (s != UnpackStatus::kOk) return FailAt(pos, s);
        continue;
      }
      case 4: {
        uint32_t distance = 0;
        for (int i = 0; i < 3; ++i) {
          int b = ppm_.DecodeChar(in_);
          if (b < 0) return FailAt(pos, UnpackStatus::kCorruptData);
          distance = (distance << 8) | static_cast<uint32_t>(b);
        }
        int len = ppm_.DecodeChar(in_);
        if (len < 0) return FailAt(pos, UnpackStatus::kCorruptData);
        CopyStreamMatch(win, mask, pos, distance + 2, static_cast<uint32_t>(len) + 32, streamStart_);
        pos += static_cast<uint32_t>(len) + 32;
        continue;
      }
      case 5: {
        int len = ppm_.DecodeChar(in_);
        if (len < 0) return FailAt(pos, UnpackStatus::kCorruptData);
        CopyStreamMatch(win, mask, pos, 1, static_cast<uint32_t>(len) + 4, streamStart_);
        pos += static_cast<uint32_t>(len) + 4;
        continue;
      }
      default: break;  // the escape character itself
    }
    win[pos & mask] = static_cast<uint8_t>(escChar_);
    ++pos;
  }
  pos_ = pos;
}

// After the entry's declared end, in a solid archive: the rest of its
// stream, up to its end code, goes into the window as the encoder had it
// (the next entry's matches reach into it, and the end code says whether
// new tables follow), with its filter records read into the table but no
// block run. The caller bounds the bytes; real archives end their streams
// at the declared size and spend nothing here.
UnpackResult Rar4Unpacker::DecodeRest(uint64_t maxBytes) {
  const DecodedMeter meter(pos_);
  const uint64_t start = pos_;
  outLeft_ = 0;
  inRest_ = true;
  // An empty entry left its tables, if it has any, to here.
  if (!done_ && tablesPending_) {
    tablesPending_ = false;
    if (!in_.Ensure(1)) {
      Finish(UnpackStatus::kInputError);
    } else if (in_.AtEnd()) {
      Finish(UnpackStatus::kEnd);
    } else if (const UnpackStatus s = ReadTables(); s != UnpackStatus::kOk) {
      Finish(s);
    }
  }
  const uint64_t cap = RestCap();
  while (!done_ && pos_ - start < maxBytes) {
    if (pos_ >= cap) {
      Finish(UnpackStatus::kCorruptData);
      break;
    }
    flushed_ = pos_;
    DecodeSome(std::min({start + maxBytes, pos_ + (window_.Size() - kWindowMargin), cap}));
  }
  inRest_ = false;
  flushed_ = pos_;
  // A block that the stream's end cuts leaves its bytes, and those after it,
  // unwritten: the format hands them to the next entry's output. No entry
  // can be given its own bytes then.
  if (done_ && endStatus_ == UnpackStatus::kEnd) {
    for (size_t i = 0; i < pending_.Size(); ++i) {
      if (pending_[i].start < pos_ && pos_ - pending_[i].start < pending_[i].length) {
        endStatus_ = UnpackStatus::kCorruptData;
        break;
      }
    }
  }
  pending_.Clear();
  const size_t count = static_cast<size_t>(pos_ - start);
  return {count, done_ ? endStatus_ : UnpackStatus::kMore};
}

// The entry's data is decoded and filter blocks still wait: the format
// leaves a waiting block to whatever follows in the stream before the
// output is written, and a record there that restarts the filter table
// drops it, so the block's bytes are known only once the stream past the
// declared end has been read, up to its end code (within the window, so
// the waiting bytes stay in it). That rest goes into the window as DecodeRest
// has it. A rest that fails, runs out inside a step or goes on for a whole
// window leaves the blocks' bytes unknown: the entry ends before the first
// of them with that failure.
void Rar4Unpacker::LookPastEnd() {
  lookedPastEnd_ = true;
  inRest_ = true;
  // Decoding stopped short of the window's margin; the end code needs no
  // room, but a block may fill all of that: this stop leaves room for the
  // longest step, and the step that passes it still ends before the
  // waiting bytes.
  DecodeSome(std::min(flushed_ + (window_.Size() - kFastOutMargin), RestCap()));
  inRest_ = false;
  if (!done_) Finish(UnpackStatus::kCorruptData);
  if (endStatus_ == UnpackStatus::kEnd || pending_.Size() == 0) return;
  uint64_t first = pos_;
  for (size_t i = 0; i < pending_.Size(); ++i) first = std::min(first, pending_[i].start);
  pending_.Clear();
  pos_ = std::max(first, flushed_);
}

UnpackResult Rar4Unpacker::Decode(std::span<uint8_t> out) {
  const DecodedMeter meter(pos_);
  size_t n = 0;
  for (;;) {
    if (pos_ >= fileEnd_ && !done_ && !lookedPastEnd_ && pending_.Size() > 0) LookPastEnd();
    n += Emit(out.data() + n, out.size() - n);
    if (produced_ >= size_) return {n, UnpackStatus::kEnd};
    if (n == out.size()) return {n, UnpackStatus::kMore};
    if (done_) return {n, endStatus_};
    // Decode up to the entry's end (further when filters shortened the
    // output), never more than a window ahead of the output.
    uint64_t target = fileEnd_ > pos_ ? fileEnd_ : pos_ + 0x10000;
    uint64_t limit = flushed_ + (window_.Size() - kWindowMargin);
    DecodeSome(std::min(target, limit));
  }
}

}  // namespace

std::unique_ptr<Unpacker> NewRar4Unpacker() { return std::make_unique<Rar4Unpacker>(); }

}  // namespace extraer::rar::detail
