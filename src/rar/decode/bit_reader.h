// The bit reader of both decoders: most significant bit first, a 64-bit
// left-aligned cache refilled with one unaligned load, reading straight from
// the InputBuffer's bytes. The buffer is only told what was consumed at a
// resync (when the cache ran past a border, or when the PPMd decoder takes
// over the input), so the hot loop costs a pointer compare per step.
//
// Hot loops copy bits, count and cur into locals and use the static Refill
// and Take on them; everything else goes through the members.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/endian.h"
#include "rar/decode/input_buffer.h"
#include "rar/decode/unpacker.h"

namespace extraer::rar::detail {

// Bit budgets the decoders' loops are written against, checked where the
// bits are consumed (static_assert(CanConsume(...))) from the formats'
// widest codes and fields, the way libdeflate checks its
// CAN_CONSUME_AND_THEN_PRELOAD.
//
// A refill leaves the cache holding at least this many bits: it loads whole
// bytes onto at most 7 bits left over.
inline constexpr unsigned kRefillBits = 56;
// A refill reads this many bytes from its position, of which it may keep one
// fewer than the cache has room for.
inline constexpr size_t kRefillLoadBytes = 8;
// Whether `bits` bits may be consumed after one refill without another.
constexpr bool CanConsume(unsigned bits) { return bits <= kRefillBits; }
// How far short of the end of the real input a fast-loop step of at most
// maxStepBits bits may start and still read real data only: the bytes it
// consumes, plus what its last refill loads beyond them.
constexpr size_t StepInputMargin(unsigned maxStepBits) { return (maxStepBits + 7) / 8 + kRefillLoadBytes; }
// The most refills a checked step makes after its read position passed the
// border test: RAR 5.0's widest, a filter symbol (one refill) and the filter
// record after it (three).
inline constexpr unsigned kMaxCheckedStepRefills = 4;
// How far short of the end of the real data the border lies while more data
// follows, so that such a step reads real data only: each refill moves the
// read position by less than kRefillLoadBytes, and the last one loads
// kRefillLoadBytes from where it stands (a bound with a few bytes to spare).
inline constexpr size_t kBorderMargin = (kMaxCheckedStepRefills + 1) * kRefillLoadBytes;

class BitReader {
 public:
  // Starts at the input's current byte, forgetting any earlier end or
  // failure: they were the previous input's.
  void Attach(InputBuffer* in) {
    in_ = in;
    base_ = Dummy();
    pastEnd_ = false;
    failed_ = false;
    Detach();
  }

  // Hands the input back at the current position, which must be a byte
  // boundary (Align first): the bytes read so far are consumed in the
  // InputBuffer. The next read resyncs from the buffer's position.
  void Detach() {
    if (base_ != Dummy()) in_->Consume(BytePos());
    base_ = cur = Dummy();
    border = kDummy;
    bits = 0;
    count = 0;
  }

  // Makes at least 32 bits available (56 or more). Call before every step of
  // at most 32 bits. False once the input failed or the reader went past the
  // end of the packed data (the bits then read as zeros).
  inline bool Need() {
    if (cur > border) [[unlikely]]
      Resync();
    if (count < 32) Fill();
    return !pastEnd_ && !failed_;
  }

  inline uint32_t Peek16() const { return static_cast<uint32_t>(bits >> 48); }
  // n in 1..32, after Need().
  inline uint32_t Take(unsigned n) { return Take(bits, count, n); }

  // n in 0..16 with its own Need(); zeros past the end (see Bad()).
  inline uint32_t Bits(unsigned n) {
    Need();
    return n == 0 ? 0 : Take(n);
  }

  // One refill of a left-aligned cache from p: afterwards it holds 56 to 63
  // valid bits and p has moved past the whole bytes taken. REQUIRES: 8
  // readable bytes at p. With kCountCarriesEntries only the low six bits of
  // count are read: a hot loop may subtract whole table entries from it (see
  // HuffmanTable::Entry), and the result is exact again.
  template <bool kCountCarriesEntries = false>
  static inline void Refill(uint64_t& bits, unsigned& count, const uint8_t*& p) {
    if constexpr (kCountCarriesEntries) {
      bits |= LoadBe64(p) >> (count & 63);
      p += 7 - ((count >> 3) & 7);
    } else {
      bits |= LoadBe64(p) >> count;
      p += (63 - count) >> 3;
    }
    count |= 56;
  }
  // The next n bits (1..32) of a cache holding at least n.
  static inline uint32_t Take(uint64_t& bits, unsigned& count, unsigned n) {
    uint32_t v = static_cast<uint32_t>(bits >> (64 - n));
    bits <<= n;
    count -= n;
    return v;
  }

  // Drops the bits up to the next byte boundary.
  void Align() {
    unsigned d = count & 7;
    bits <<= d;
    count -= d;
  }

  bool Failed() const { return failed_; }
  bool PastEnd() const { return pastEnd_; }
  bool Bad() const { return failed_ || pastEnd_; }

  // The one end-of-input rule of both decoders: bits read past the end of
  // the packed data are zeros, not data, so a step (a symbol and the fields
  // after it, a table, a block header, a filter record) that consumed any of
  // them produced nothing real. The decoder takes such a step back (its
  // decode position returns to where the step began: the checked position)
  // and reports kDataExhausted. kInputError when the source failed, kOk
  // while everything consumed was data.
  UnpackStatus StepStatus() const { return InputStatus(failed_, Overran()); }
  // The status of a step that found what it read malformed: the input's
  // state comes first, since a step that ran past the data decoded zeros,
  // not data (data exhausted, not corrupt).
  UnpackStatus FailedStepStatus() const {
    const UnpackStatus s = StepStatus();
    return s != UnpackStatus::kOk ? s : UnpackStatus::kCorruptData;
  }

  // Refreshes the view of the input (consumes what was read, pulls more).
  // Updates PastEnd() and Failed().
  void Resync() {
    uint64_t pos = base_ == Dummy() ? 0 : BitPos();
    size_t bytes = static_cast<size_t>(pos >> 3);
    unsigned sub = static_cast<unsigned>(pos & 7);
    in_->Consume(bytes);
    if (!in_->Ensure(InputBuffer::kSlack)) failed_ = true;
    base_ = in_->Data();
    avail_ = in_->Available();
    ended_ = avail_ < InputBuffer::kSlack;
    if (in_->Overrun() > 0 || (avail_ == 0 && sub > 0)) pastEnd_ = true;
    // Not at the end: stay where every counted byte is real data
    // (kBorderMargin). At the end: the zero slack after the data keeps every
    // load in bounds; resync on every step once the cache holds the last
    // byte, so running over it is noticed. With no data left that is every
    // step: the Fill below moves cur past base_, the border.
    // (Not at the end, avail_ >= kSlack: the border lies inside the view.)
    static_assert(kBorderMargin <= InputBuffer::kSlack);
    border = ended_ ? base_ + avail_ - (avail_ > 0 ? 1 : 0) : base_ + avail_ - kBorderMargin;
    // The line above says the same; spelled out, the decoding loops that
    // inline Resync compile to fewer instructions (measured with callgrind).
    if (ended_ && avail_ == 0) border = base_;
    cur = base_;
    bits = 0;
    count = 0;
    Fill();
    bits <<= sub;
    count -= sub;
  }

  // Whether the bits consumed so far reach past the end of the packed data.
  bool Overran() const {
    if (pastEnd_) return true;
    return ended_ && BitPos() > uint64_t{avail_} * 8;
  }

  // Absolute bit position in the packed data (while attached).
  uint64_t AbsoluteBitPos() const { return in_->Offset() * 8 + BitPos(); }
  // One past the last real byte the cache may load from, as of the last
  // resync; kSlack zero bytes follow it.
  const uint8_t* DataEnd() const { return base_ + avail_; }
  // The first byte of the current view.
  const uint8_t* ViewStart() const { return base_; }
  // The packed-data offset of the first byte of the current view (the bytes
  // handed over at the last resync).
  uint64_t ViewOffset() const { return in_->Offset(); }

  // Bits of real data left after the current position; exact only right
  // after a Resync at the end of the data, a large value before the end.
  uint64_t RemainingBits() const {
    if (!ended_) return ~uint64_t{0};
    uint64_t pos = BitPos();
    uint64_t total = uint64_t{avail_} * 8;
    return pos >= total ? 0 : total - pos;
  }

  // The hot loop copies these four into locals and back.
  uint64_t bits = 0;
  unsigned count = 0;
  const uint8_t* cur = nullptr;
  const uint8_t* border = nullptr;

  // count <= 63 on entry; >= 56 after.
  inline void Fill() { Refill(bits, count, cur); }

 private:
  static constexpr uint8_t kDummy[2] = {};
  static const uint8_t* Dummy() { return kDummy + 1; }

  uint64_t BitPos() const { return static_cast<uint64_t>(cur - base_) * 8 - count; }
  size_t BytePos() const { return static_cast<size_t>(BitPos() >> 3); }

  InputBuffer* in_ = nullptr;
  const uint8_t* base_ = nullptr;
  size_t avail_ = 0;
  bool ended_ = false;
  bool pastEnd_ = false;
  bool failed_ = false;
};

// A decoding loop's copy of the bit reader's cache: taken at the loop's
// start and stored back when it stops, so that the compiler keeps it in
// registers (nothing but inlined helpers takes its address).
//
// Only count's low six bits are the count: a main-table symbol is taken by
// subtracting its whole table entry (see HuffmanTable::Entry), and Refill
// reads no more. Store() leaves an exact count behind.
struct BitCursor {
  uint64_t bits;
  unsigned count;
  const uint8_t* next;

  explicit BitCursor(const BitReader& br) : bits(br.bits), count(br.count), next(br.cur) {}
  void Store(BitReader& br) const {
    br.bits = bits;
    br.count = count & 63;
    br.cur = next;
  }

  // Afterwards at least kRefillBits bits are valid.
  void Refill() { BitReader::Refill<true>(bits, count, next); }
  // The next n bits (1..32).
  uint32_t Take(unsigned n) { return BitReader::Take(bits, count, n); }
  // The next n bits, n in 0..32: a field that may be empty, without a
  // branch on its width.
  uint32_t TakeUpTo32(unsigned n) {
    const uint32_t v = static_cast<uint32_t>((bits >> 32) >> (32 - n));
    bits <<= n;
    count -= n;
    return v;
  }
  // One symbol of a table (at least kHuffMaxLen valid bits).
  template <typename Table>
  uint32_t Decode(const Table& table) {
    return table.Decode(bits, count);
  }
  // One main-table symbol, its entry subtracted whole: one instruction less
  // on the hottest path.
  template <typename Table>
  uint32_t DecodeMain(const Table& table) {
    const uint32_t e = table.Entry(bits);
    bits <<= (e & 63);
    count -= e;
    return e >> 16;
  }
};

}  // namespace extraer::rar::detail
