// RAR 5.0 decompressor (compression version 0, methods 1-5).
//
// Decoded bytes go into a power-of-two window indexed by the absolute decode
// position masked; output is copied out of the window behind the decoder.
// Everything between the flushed position and the decode position stays in
// the window until handed out, so the decoder never runs more than the window
// size minus a margin ahead of the output. Filters run on a copy of their
// block once the decoder has produced all of it; the window keeps the
// unfiltered bytes that later matches refer to (the filter queue,
// filter_queue.h, holds the blocks and applies them).
//
// Decoding stops at the entry's declared size, save for the bytes a filter
// block that runs past it needs to filter the bytes before it. In a solid
// archive the rest of the stream is decoded into the window afterwards
// (DecodeRest), without filters. The rest, and a delta block past the
// size, draw on one allowance per archive.
#include <algorithm>
#include <array>
#include <cstdint>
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
#include "rar/rar5/filter_queue.h"
#include "rar/rar5/format.h"

// The decoder belongs to the format: its constants (rar5/format.h) are in
// scope by their own names.
namespace extraer::rar::detail::rar5 {
namespace {

constexpr uint64_t kMaxDictionary = uint64_t{1} << 32;
// The window is at least this large so that the largest filter block (4 MiB)
// plus the decoding margin always fits behind the output position.
constexpr size_t kMinWindow = size_t{1} << 23;
static_assert(kMinWindow >= 2 * kMaxFilterBlock);
// The fast loop stops this far short of limit and of the window's end: a
// step writes at most three literals, or two and a match, and a short match
// up to kCopyAhead bytes beyond its end. A match too long for the room left
// is copied as a checked step would (see FastLoop), so the margin need not
// hold the longest match: the loop runs up to a few bytes from each edge.
constexpr uint64_t kFastOutMargin = kLiteralRunCodes + kCopyAhead;
// Bits of a new distance after its length: the slot's code, its upper
// extra bits, the low bits' code.
constexpr unsigned kNewDistanceBits = kHuffMaxLen + (kMaxDistExtraBits - kLowDistBits) + kHuffMaxLen;
// The widest step of the decoding loop: a literal run, then a filter record
// (a match with a new distance takes fewer bits).
constexpr unsigned kMaxStepBits =
    kLiteralRunCodes * kHuffMaxLen + std::max(kMaxLengthExtraBits + kNewDistanceBits, kMaxFilterRecordBits);
constexpr size_t kMaxStepBytes = (kMaxStepBits + 7) / 8;
constexpr size_t kFastInMargin = StepInputMargin(kMaxStepBits);
static_assert(kFastInMargin + kRefillLoadBytes <= InputBuffer::kSlack);
// The decoder stops this far short of overwriting bytes not yet handed out.
constexpr uint64_t kAheadMargin = uint64_t{1} << 16;
static_assert(kAheadMargin > kMaxMatch);
// Bytes decoded per decoding round when output is wanted.
constexpr uint64_t kDecodeChunk = uint64_t{1} << 18;
// Decoding past an entry's declared size (a solid entry's rest, a delta
// block that runs past the size) draws on one allowance per archive: a
// fixed part that holds the largest filter block, and a part that grows
// with the packed bytes read. Archivers code nothing past the declared
// size, so real archives never come near it; a stream that codes 4 MiB in
// 150 bytes, entry after entry, meets it at the second entry.
constexpr uint64_t kRestAllowanceBase = kMaxFilterBlock;
constexpr uint64_t kRestAllowancePerPackedByte = 64;

using Tables = LzTables<kMainSymbols, 10, kDistSlots, 9, kLowDistSymbols, 8, kRepLengthSlots, 9>;
static_assert(Tables::kLengths == kTableSize);
static_assert(sizeof(Tables) <= kLzTablesBudget);

using LoopState = LzCursor<uint64_t>;
using Match = LzMatch<uint64_t>;

class Rar5Unpacker final : public Unpacker {
 public:
  UnpackStatus Start(ByteStream* packed, uint64_t dictSize, bool solid, uint64_t unpackedSize) override;
  UnpackResult Decode(std::span<uint8_t> out) override;
  UnpackResult DecodeRest(uint64_t maxBytes) override;

 private:
  // A failure ends the entry, and the stream: an entry that continues it
  // would start from a window that misses what the stream still held.
  UnpackStatus Fail(UnpackStatus s) {
    failure_ = streamFailure_ = s;
    return s;
  }
  // Bytes the archive may decode past declared sizes, all told, and what
  // is left of them.
  uint64_t RestAllowance() const {
    return kRestAllowanceBase + kRestAllowancePerPackedByte * (packedBefore_ + input_.Offset());
  }
  uint64_t RestRoom() const {
    const uint64_t allowance = RestAllowance();
    return allowance > restUsed_ ? allowance - restUsed_ : 0;
  }
  // Counts what the last decoding round (from `before`) added past the
  // declared size.
  void ChargeRest(uint64_t before) {
    if (pos_ > declaredEnd_) restUsed_ += pos_ - std::max(before, declaredEnd_);
  }

  UnpackStatus ReadBlockHeader();
  UnpackStatus ReadTables();
  // Handles block boundaries and input refills between symbols; sets fastEnd_.
  UnpackStatus CheckInput();
  // Decodes until the decode position reaches limit or the stream ends.
  UnpackStatus DecodeSome(uint64_t limit);
  LoopState LoadLoopState() const;
  void StoreLoopState(const LoopState& c);
  UnpackStatus FastLoop(LoopState& c, uint64_t room, const uint8_t* fastEnd);
  UnpackStatus CheckedStep(LoopState& c);
  UnpackStatus ReadFilterRecord(BitCursor& in, uint64_t at);
  bool DistanceOk(uint64_t dist, uint64_t at) const;

  InputBuffer input_;
  BitReader br_;
  std::unique_ptr<Tables> tables_;

  Window window_;

  uint64_t pos_ = 0;          // absolute decode position
  uint64_t flushed_ = 0;      // window bytes handed out (or moved to a filter)
  uint64_t streamStart_ = 0;  // decode position where the non-solid stream began
  uint64_t fileStart_ = 0;    // decode position where this entry began
  uint64_t unpackedSize_ = 0;
  uint64_t produced_ = 0;  // bytes handed out for this entry
  // Decode position of the declared size's end (the largest value for an
  // unknown size).
  uint64_t declaredEnd_ = 0;
  uint64_t packedBefore_ = 0;  // packed bytes earlier entries of the archive read
  uint64_t restUsed_ = 0;      // bytes decoded past declared sizes in the archive
  // The first failure of the current stream, kept for an entry that would
  // continue it.
  UnpackStatus streamFailure_ = UnpackStatus::kOk;
  bool haveStream_ = false;

  DistanceHistory<uint64_t> dist_;
  uint32_t lastLength_ = 0;
  bool tablesRead_ = false;

  uint64_t blockEndBits_ = 0;
  bool lastBlock_ = false;
  bool streamDone_ = false;
  // Below this input position a whole step needs no checks.
  const uint8_t* fastEnd_ = nullptr;
  uint64_t checkedPos_ = 0;  // decode position at the last checked step
  UnpackStatus failure_ = UnpackStatus::kOk;
  UnpackStatus deferred_ = UnpackStatus::kOk;  // decoding failed; flush, then report

  // Filter blocks, and where decoding for output stops (DecodeEnd).
  Rar5FilterQueue filters_;
};

UnpackStatus Rar5Unpacker::Start(ByteStream* packed, uint64_t dictSize, bool solid, uint64_t unpackedSize) {
  failure_ = deferred_ = UnpackStatus::kOk;
  if (!tables_) {
    tables_.reset(new (std::nothrow) Tables);
    if (!tables_) return Fail(UnpackStatus::kNoMemory);
  }
  if (dictSize > kMaxDictionary) return Fail(UnpackStatus::kCorruptData);
  if (dictSize > SIZE_MAX / 4) return Fail(UnpackStatus::kNoMemory);
  size_t want = kMinWindow;
  while (want < dictSize) want <<= 1;
  bool continues = solid && haveStream_;
  // The previous entry's stream failed, in its output or its rest: what it
  // left in the window is not what the stream holds.
  if (continues && streamFailure_ != UnpackStatus::kOk) return Fail(streamFailure_);
  // A solid entry keeps its stream's history at the same absolute positions.
  // No byte of the window is read before this stream wrote it (DistanceOk),
  // so the pages may hold an earlier archive's bytes.
  if (want > window_.Size() && !window_.Grow(want, pos_, continues ? pos_ - streamStart_ : 0, Window::Fill::kAny)) {
    return Fail(UnpackStatus::kNoMemory);
  }

  if (!continues) {
    streamFailure_ = UnpackStatus::kOk;
    streamStart_ = pos_;
    dist_ = DistanceHistory<uint64_t>{};
    lastLength_ = 0;
    tablesRead_ = false;
  }
  haveStream_ = true;
  fileStart_ = flushed_ = checkedPos_ = pos_;
  produced_ = 0;
  unpackedSize_ = unpackedSize;
  declaredEnd_ = unpackedSize > ~uint64_t{0} - pos_ ? ~uint64_t{0} : pos_ + unpackedSize;
  filters_.Reset(declaredEnd_);
  streamDone_ = false;
  blockEndBits_ = 0;
  lastBlock_ = false;
  packedBefore_ += input_.Offset();
  if (!input_.Reset(packed)) return Fail(UnpackStatus::kNoMemory);
  br_.Attach(&input_);

  if (unpackedSize == 0) {
    // An empty entry may come with no packed data at all.
    if (!input_.Ensure(1)) return Fail(UnpackStatus::kInputError);
    if (input_.AtEnd()) {
      streamDone_ = true;
      return UnpackStatus::kOk;
    }
  }
  UnpackStatus s = ReadBlockHeader();
  if (s != UnpackStatus::kOk) return Fail(s);
  return UnpackStatus::kOk;
}

UnpackStatus Rar5Unpacker::ReadBlockHeader() {
  br_.Align();
  uint32_t flags = br_.Bits(8);
  uint32_t check = br_.Bits(8);
  unsigned sizeBytes = ((flags >> kBlockSizeBytesShift) & kBlockSizeBytesMask) + 1;
  if (sizeBytes > kMaxBlockSizeBytes) return br_.FailedStepStatus();
  uint32_t sum = kBlockCheckSeed ^ flags;
  uint64_t size = 0;
  for (unsigned i = 0; i < sizeBytes; ++i) {
    uint32_t b = br_.Bits(8);
    sum ^= b;
    size |= uint64_t{b} << (8 * i);
  }
  if (UnpackStatus s = br_.StepStatus(); s != UnpackStatus::kOk) return s;
  if ((sum & 0xFF) != check) return UnpackStatus::kCorruptData;
  // The last byte of the block holds only the bits the flags say.
  uint64_t start = br_.AbsoluteBitPos();
  blockEndBits_ = start + size * 8 - 8 + ((flags & kBlockLastByteBitsMask) + 1);
  lastBlock_ = (flags & kBlockLast) != 0;
  if (flags & kBlockTables) return ReadTables();
  if (!tablesRead_) return UnpackStatus::kCorruptData;
  return UnpackStatus::kOk;
}

UnpackStatus Rar5Unpacker::ReadTables() {
  Tables& t = *tables_;
  uint8_t lengths[kTableSize];
  if (UnpackStatus s = ReadCodeLengths(br_, t.bitLength, lengths, kTableSize, nullptr); s != UnpackStatus::kOk) {
    return s;
  }
  if (!t.Build(lengths)) {
    tablesRead_ = false;
    return UnpackStatus::kCorruptData;
  }
  tablesRead_ = true;
  return UnpackStatus::kOk;
}

UnpackStatus Rar5Unpacker::CheckInput() {
  for (;;) {
    // Pulls more input when the view runs short.
    br_.Need();
    if (UnpackStatus s = br_.StepStatus(); s != UnpackStatus::kOk) {
      // A symbol decoded since the last check that ran into the zero
      // padding is taken back. (Symbols decoded between checks never can.)
      if (s == UnpackStatus::kDataExhausted) pos_ = checkedPos_;
      return s;
    }
    if (br_.AbsoluteBitPos() >= blockEndBits_) {
      if (lastBlock_) {
        streamDone_ = true;
        return UnpackStatus::kOk;
      }
      UnpackStatus s = ReadBlockHeader();
      if (s != UnpackStatus::kOk) return s;
      continue;  // the new block may be empty
    }
    checkedPos_ = pos_;
    // A step that starts kFastInMargin bytes short of the data's end
    // consumes real data only, and one that starts kMaxStepBytes short of
    // the block end cannot reach it: the block end is only ever reached at
    // a checked step.
    const uint8_t* view = br_.ViewStart();
    const int64_t dataLimit = (br_.DataEnd() - view) - static_cast<int64_t>(kFastInMargin);
    const int64_t blockLimit =
        static_cast<int64_t>(blockEndBits_ / 8 - br_.ViewOffset()) - static_cast<int64_t>(kMaxStepBytes);
    const int64_t limit = dataLimit < blockLimit ? dataLimit : blockLimit;
    fastEnd_ = view + (limit > 0 ? limit : 0);
    return UnpackStatus::kOk;
  }
}

// What a distance slot stands for: the value of its first code, the extra
// bits read as they are, how far those are shifted, whether the low four
// bits follow from their own table, and the bytes a match at such a distance
// adds to its coded length. From a table, not branches: which slot comes
// next follows no pattern a branch predictor could learn, and each
// mispredicted branch costs more than the load.
struct DistSlot {
  uint32_t base;
  uint8_t bits;
  uint8_t shift;
  bool lowCode;
  uint8_t bonus;
};

// Slots 0-3 are distances 1-4, then each pair doubles the range and adds
// one extra bit; from four extra bits on, the low four come from lowDist.
constexpr std::array<DistSlot, kDistSlots> kDistSlotTable = [] {
  std::array<DistSlot, kDistSlots> t{};
  for (uint32_t slot = 0; slot < kDistSlots; ++slot) {
    if (slot < 4) {
      t[slot] = DistSlot{slot + 1, 0, 0, false, 0};
      continue;
    }
    const unsigned extraBits = slot / 2 - 1;
    const uint32_t base = 1 + ((2 | (slot & 1)) << extraBits);
    // Each bonus threshold is the last distance of a slot: the whole slot
    // lies on one side of it.
    const auto bonus = static_cast<uint8_t>((base > kLengthBonusDist[0]) + (base > kLengthBonusDist[1]) +
                                            (base > kLengthBonusDist[2]));
    if (extraBits < kLowDistBits) {
      t[slot] = DistSlot{base, static_cast<uint8_t>(extraBits), 0, false, bonus};
    } else {
      t[slot] = DistSlot{base, static_cast<uint8_t>(extraBits - kLowDistBits), kLowDistBits, true, bonus};
    }
  }
  return t;
}();
static_assert(kDistSlotTable[kDistSlots - 1].base == 1 + (3u << kMaxDistExtraBits));
// The thresholds are slot ends, so the slot alone gives the bonus.
constexpr bool BonusFollowsTheSlot() {
  for (uint32_t slot = 4; slot < kDistSlots; ++slot) {
    const DistSlot& s = kDistSlotTable[slot];
    const uint64_t last = s.base + ((uint64_t{1} << (s.bits + s.shift)) - 1);
    for (uint64_t k : kLengthBonusDist) {
      if ((s.base > k) != (last > k)) return false;
    }
  }
  return true;
}
static_assert(BonusFollowsTheSlot());

// Length from a length slot: slots 0-7 are lengths 2-9, then each group of
// four slots doubles the range and adds one extra bit. (A branch here costs
// fewer cycles than a table: short lengths come in runs.)
[[gnu::always_inline]] inline uint32_t SlotToLength(BitCursor& in, uint32_t slot) {
  if (slot < 8) return slot + 2;
  const unsigned extraBits = slot / 4 - 1;
  return 2 + ((4 | (slot & 3)) << extraBits) + in.Take(extraBits);
}

// A new distance: its slot, the slot's upper extra bits and, from four extra
// bits on, the low four from their own table; *bonus gets the bytes the
// match adds to its length. False on a code no table defines.
[[gnu::always_inline]] inline bool NewDistance(const Tables& t, BitCursor& in, uint64_t& dist, uint32_t& bonus) {
  static_assert(CanConsume(kNewDistanceBits));
  const uint32_t slot = in.Decode(t.dist);
  if (slot >= kDistSlots) [[unlikely]]
    return false;
  const DistSlot s = kDistSlotTable[slot];
  bonus = s.bonus;
  dist = s.base + (uint64_t{in.TakeUpTo32(s.bits)} << s.shift);
  if (s.lowCode) {
    const uint32_t low = in.Decode(t.lowDist);
    if (low >= kLowDistSymbols) [[unlikely]]
      return false;
    dist += low;
  }
  return true;
}

// Everything after a main symbol above the literals, up to the copy. Needs
// a length's extra bits valid on entry; refills before anything more. A
// filter record is the loop's own (kControl).
[[gnu::always_inline]] inline MatchCode DecodeMatch(const Tables& t, LoopState& c, uint32_t sym, Match& m) {
  if (sym >= kSymNewDist) {
    if (sym >= kMainSymbols) [[unlikely]]
      return MatchCode::kBad;
    m.length = SlotToLength(c.in, sym - kSymNewDist);
    c.in.Refill();
    uint32_t bonus;
    if (!NewDistance(t, c.in, m.dist, bonus)) [[unlikely]]
      return MatchCode::kBad;
    m.length += bonus;
    c.dist.Push(m.dist);
    c.lastLength = m.length;
  } else if (sym >= kSymOldDist) {
    // Selects, not a jump on the index: the history stays in registers.
    m.dist = c.dist.RecallSelect(sym - kSymOldDist);
    c.in.Refill();
    static_assert(CanConsume(kHuffMaxLen + kMaxLengthExtraBits));
    const uint32_t slot = c.in.Decode(t.length);
    if (slot >= kRepLengthSlots) [[unlikely]]
      return MatchCode::kBad;
    m.length = SlotToLength(c.in, slot);
    c.lastLength = m.length;
  } else if (sym == kSymRepeatLast) {
    // Nothing to repeat yet copies nothing.
    m = c.lastLength != 0 ? Match{c.dist.d[0], c.lastLength} : Match{1, 0};
  } else {
    return MatchCode::kControl;
  }
  return MatchCode::kMatch;
}

// A filter record: block start relative to `at`, block length, type.
[[gnu::always_inline]] inline UnpackStatus Rar5Unpacker::ReadFilterRecord(BitCursor& in, uint64_t at) {
  static_assert(CanConsume(kFilterNumberBits) && CanConsume(kFilterTypeBits + kFilterChannelBits));
  uint32_t field[2];
  for (uint32_t& f : field) {
    in.Refill();
    const uint32_t bytes = in.Take(2) + 1;
    f = 0;
    for (uint32_t i = 0; i < bytes; ++i) f |= in.Take(8) << (8 * i);
  }
  in.Refill();
  const uint32_t type = in.Take(kFilterTypeBits);
  uint32_t channels = 0;
  if (type == static_cast<uint32_t>(Rar5FilterType::kDelta)) channels = in.Take(kFilterChannelBits) + 1;
  return filters_.Add(at + field[0], field[1], type, channels, [this] { return RestRoom(); });
}

// Only bytes of this stream may be referenced (a fresh window holds none).
bool Rar5Unpacker::DistanceOk(uint64_t dist, uint64_t at) const {
  return dist - 1 < at - streamStart_ && dist <= window_.Size();
}

// Steps while one starts below fastEnd (so it stays in the real data and
// inside the block) and its literals and a short match fit the output room
// (so they reach neither limit nor the window's end: no wrap on the write
// side). A longer match ends the loop, copied with the wrap. One refill
// serves a literal run and a match's length bits after it.
[[gnu::always_inline]] inline UnpackStatus Rar5Unpacker::FastLoop(LoopState& c, uint64_t room, const uint8_t* fastEnd) {
  static_assert(CanConsume(kLiteralRunCodes * kHuffMaxLen + kMaxLengthExtraBits));
  const Tables& t = *tables_;
  uint8_t* const win = window_.Data();
  const size_t mask = window_.Mask();
  const size_t off = c.pos & mask;
  uint8_t* const start = win + off;
  uint8_t* dst = start;
  uint8_t* const roomEnd = start + room;
  uint8_t* const dstEnd = roomEnd - kFastOutMargin;
  // Where this stream's bytes begin in the window, if after its start: a
  // distance of at most dst - low reaches this stream's bytes without
  // wrapping (streamStart_ <= pos, so low <= start).
  const uint64_t lapStart = c.pos - off;
  const uint8_t* const low = win + (streamStart_ > lapStart ? streamStart_ - lapStart : 0);
  // Every write of this loop lands in the room ahead of c.pos, over what
  // was decoded a window size earlier. While all of that precedes this
  // stream (always in its first lap of the window, and for a stream shorter
  // than the window) no distance can reach it, so a match may write past its
  // end; otherwise the window ahead holds history a long distance may still
  // need.
  const bool writeAhead = c.pos + room <= streamStart_ + window_.Size();
  UnpackStatus status = UnpackStatus::kOk;
  do {
    c.in.Refill();
    uint32_t sym;
    if (LiteralRun(c.in, t.main, dst, sym) == kLiteralRunCodes) continue;
    Match m;
    if (const MatchCode code = DecodeMatch(t, c, sym, m); code != MatchCode::kMatch) [[unlikely]] {
      if (code == MatchCode::kBad) {
        status = UnpackStatus::kCorruptData;
        break;
      }
      status = ReadFilterRecord(c.in, c.pos + static_cast<uint64_t>(dst - start));
      if (status != UnpackStatus::kOk) break;
      continue;
    }
    if (m.length + kCopyAhead > static_cast<size_t>(roomEnd - dst)) [[unlikely]] {
      // Longer than the room left: it may pass limit (the window keeps a
      // margin beyond it) or cross the window's end, where it wraps.
      c.pos += static_cast<uint64_t>(dst - start);
      if (!DistanceOk(m.dist, c.pos)) return UnpackStatus::kCorruptData;
      CopyMatch(win, mask, c.pos, m.dist, m.length);
      c.pos += m.length;
      return status;
    }
    // 1 <= dist <= dst - low: the source is this stream's, behind dst in
    // the window (dist 0 wraps to the other branch). Under the window
    // size, at most 4 GiB, dist fits 32 bits.
    if (m.dist - 1 < static_cast<size_t>(dst - low)) [[likely]] {
      if (writeAhead) {
        CopyForwardAhead(dst, dst - m.dist, m.length, static_cast<uint32_t>(m.dist));
      } else {
        CopyForward(dst, dst - m.dist, m.length, static_cast<uint32_t>(m.dist));
      }
    } else if (m.length != 0) {
      // The source wraps, or lies before this stream's start.
      if (!DistanceOk(m.dist, c.pos + static_cast<uint64_t>(dst - start))) [[unlikely]] {
        status = UnpackStatus::kCorruptData;
        break;
      }
      CopyMatch(win, mask, static_cast<size_t>(dst - win), m.dist, m.length);
    }
    dst += m.length;
  } while (dst < dstEnd && c.in.next < fastEnd);
  c.pos += static_cast<uint64_t>(dst - start);
  return status;
}

// One step near an edge (the read position past fastEnd, or near limit or
// the window's end): one symbol, masked writes.
[[gnu::always_inline]] inline UnpackStatus Rar5Unpacker::CheckedStep(LoopState& c) {
  static_assert(CanConsume(kHuffMaxLen + kMaxLengthExtraBits));
  const Tables& t = *tables_;
  uint8_t* const win = window_.Data();
  const size_t mask = window_.Mask();
  c.in.Refill();
  const uint32_t sym = c.in.DecodeMain(t.main);
  if (sym < 256) {
    win[c.pos & mask] = static_cast<uint8_t>(sym);
    ++c.pos;
    return UnpackStatus::kOk;
  }
  Match m;
  if (const MatchCode code = DecodeMatch(t, c, sym, m); code != MatchCode::kMatch) {
    return code == MatchCode::kBad ? UnpackStatus::kCorruptData : ReadFilterRecord(c.in, c.pos);
  }
  if (m.length == 0) return UnpackStatus::kOk;
  if (!DistanceOk(m.dist, c.pos)) [[unlikely]]
    return UnpackStatus::kCorruptData;
  CopyMatch(win, mask, c.pos, m.dist, m.length);
  c.pos += m.length;
  return UnpackStatus::kOk;
}

LoopState Rar5Unpacker::LoadLoopState() const { return LoopState{BitCursor(br_), pos_, dist_, lastLength_}; }

void Rar5Unpacker::StoreLoopState(const LoopState& c) {
  c.in.Store(br_);
  pos_ = c.pos;
  dist_ = c.dist;
  lastLength_ = c.lastLength;
}

// The fast loop while its margins hold, a checked step where they do not,
// and the input check (block ends, refills of the view, the end of the data)
// whenever the read position passes fastEnd.
[[gnu::noinline]] UnpackStatus Rar5Unpacker::DecodeSome(uint64_t limit) {
  LoopState c = LoadLoopState();
  const uint8_t* fastEnd = nullptr;  // forces a check before the first symbol
  UnpackStatus status = UnpackStatus::kOk;
  while (status == UnpackStatus::kOk) {
    if (c.in.next >= fastEnd || c.pos >= limit) [[unlikely]] {
      StoreLoopState(c);
      if (c.pos >= limit) break;
      status = CheckInput();
      if (status != UnpackStatus::kOk || streamDone_) return status;
      c = LoadLoopState();
      fastEnd = fastEnd_;
    }
    const uint64_t room = std::min<uint64_t>(limit - c.pos, window_.Size() - (c.pos & window_.Mask()));
    if (room > kFastOutMargin && c.in.next < fastEnd) {
      status = FastLoop(c, room, fastEnd);
    } else {
      status = CheckedStep(c);
    }
  }
  StoreLoopState(c);
  // The input's state comes first: a step that ran past the data read
  // zeros, so whatever it found is data exhausted, and it is taken back
  // (near the end of the data every step starts at a check).
  if (status != UnpackStatus::kInputError && status != UnpackStatus::kNoMemory) {
    if (const UnpackStatus in = br_.StepStatus(); in != UnpackStatus::kOk) {
      pos_ = checkedPos_;
      return in;
    }
  }
  return status;
}

UnpackResult Rar5Unpacker::Decode(std::span<uint8_t> out) {
  const DecodedMeter meter(pos_);
  if (failure_ != UnpackStatus::kOk) return {0, failure_};
  size_t done = 0;
  for (;;) {
    uint64_t left = unpackedSize_ == kUnknownSize ? kUnknownSize : unpackedSize_ - produced_;
    if (left == 0) return {done, UnpackStatus::kEnd};
    size_t want = out.size() - done;
    if (want > left) want = static_cast<size_t>(left);
    if (want == 0) return {done, UnpackStatus::kMore};

    if (const size_t filtered = filters_.FilteredLeft(); filtered > 0) {
      size_t n = want < filtered ? want : filtered;
      filters_.TakeFiltered(out.data() + done, n);
      done += n;
      produced_ += n;
      continue;
    }
    const uint64_t ready = filters_.UnfilteredEnd(pos_);
    if (flushed_ < ready) {
      uint64_t avail = ready - flushed_;
      size_t n = avail < want ? static_cast<size_t>(avail) : want;
      window_.CopyOut(out.data() + done, flushed_, n);
      flushed_ += n;
      done += n;
      produced_ += n;
      continue;
    }
    if (filters_.FrontReady(flushed_, pos_)) {
      UnpackStatus s = filters_.ApplyFront(window_, fileStart_, &flushed_);
      if (s != UnpackStatus::kOk) return {done, Fail(s)};
      continue;
    }
    if (deferred_ != UnpackStatus::kOk) return {done, Fail(deferred_)};
    if (streamDone_) {
      // A filter whose block the stream never finished cannot be applied.
      if (filters_.Unfinished(pos_)) {
        return {done, Fail(UnpackStatus::kCorruptData)};
      }
      return {done, UnpackStatus::kEnd};
    }
    uint64_t limit = flushed_ + window_.Size() - kAheadMargin;
    if (limit > pos_ + kDecodeChunk) limit = pos_ + kDecodeChunk;
    if (limit > filters_.DecodeEnd()) limit = filters_.DecodeEnd();
    // Cannot happen: filters fit, and output is wanted only before
    // the decode end (or before the end of a filter block below it).
    if (limit <= pos_) return {done, Fail(UnpackStatus::kCorruptData)};
    // A failure is reported once the bytes decoded before it are handed out.
    const uint64_t before = pos_;
    deferred_ = DecodeSome(limit);
    ChargeRest(before);
  }
}

UnpackResult Rar5Unpacker::DecodeRest(uint64_t maxBytes) {
  const DecodedMeter meter(pos_);
  if (failure_ != UnpackStatus::kOk) return {0, failure_};
  filters_.Discard();  // output is over
  const uint64_t start = pos_;
  for (;;) {
    if (deferred_ != UnpackStatus::kOk) return {pos_ - start, Fail(deferred_)};
    if (streamDone_) {
      // A block the stream's end cuts off stays unwritten in the official
      // decoder, which hands its bytes out at the start of the next entry:
      // no decoder can give those bytes as that entry's, so it fails.
      if (filters_.LastEnd() > pos_) return {pos_ - start, Fail(UnpackStatus::kCorruptData)};
      return {pos_ - start, UnpackStatus::kEnd};
    }
    const uint64_t allowance = RestAllowance();
    if (restUsed_ > allowance) return {pos_ - start, Fail(UnpackStatus::kRestTooLong)};
    const uint64_t done = pos_ - start;
    if (done > maxBytes) return {done, UnpackStatus::kMore};
    // Rounds reach one byte past either bound: a stream that ends right at
    // it is found ending, not over.
    const uint64_t room = std::min(allowance - restUsed_, maxBytes - done) + 1;
    flushed_ = pos_;  // nothing is handed out: the whole window is free
    const uint64_t before = pos_;
    deferred_ = DecodeSome(pos_ + std::min(room, kDecodeChunk));
    ChargeRest(before);
  }
}

}  // namespace
}  // namespace extraer::rar::detail::rar5

namespace extraer::rar::detail {

std::unique_ptr<Unpacker> NewRar5Unpacker() { return std::make_unique<rar5::Rar5Unpacker>(); }

}  // namespace extraer::rar::detail
