// RAR 5.0 decompressor (compression version 0, methods 1-5).
//
// Decoded bytes go into a power-of-two window indexed by the absolute decode
// position masked; output is copied out of the window behind the decoder.
// Everything between the flushed position and the decode position stays in
// the window until handed out, so the decoder never runs more than the window
// size minus a margin ahead of the output. Filters run on a copy of their
// block once the decoder has produced all of it; the window keeps the
// unfiltered bytes that later matches refer to.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "rar/decode/bit_reader.h"
#include "rar/decode/code_lengths.h"
#include "rar/decode/filters.h"
#include "rar/decode/huffman.h"
#include "rar/decode/input_buffer.h"
#include "rar/decode/literal_run.h"
#include "rar/decode/match_copy.h"
#include "rar/decode/unpacker.h"
#include "rar/decode/window.h"
#include "rar/rar5/filters.h"
#include "rar/rar5/format.h"

namespace extraer::rar::detail {
namespace {

using namespace rar5;  // the format's table sizes and symbols

constexpr uint64_t kMaxDictionary = uint64_t{1} << 32;
// The window is at least this large so that the largest filter block (4 MiB)
// plus the decoding margin always fits behind the output position.
constexpr size_t kMinWindow = size_t{1} << 23;
static_assert(kMinWindow >= 2 * kMaxFilterBlock);
// The fast loop stops this far short of limit and of the window's end: a
// step writes at most two literals and a match.
constexpr uint64_t kFastOutMargin = 2 + kMaxMatch;
// The decoder stops this far short of overwriting bytes not yet handed out.
constexpr uint64_t kAheadMargin = uint64_t{1} << 16;
static_assert(kAheadMargin > kMaxMatch);
// Bytes decoded per decoding round when output is wanted.
constexpr uint64_t kDecodeChunk = uint64_t{1} << 18;
constexpr size_t kMaxPendingFilters = 8192;

using MainTable = HuffmanTable<kNC, 10>;
using DistTable = HuffmanTable<kDC, 9>;
using AlignTable = HuffmanTable<kLDC, 8>;
using LengthTable = HuffmanTable<kRC, 9>;

struct Tables {
  MainTable main;
  DistTable dist;
  AlignTable align;
  LengthTable length;
  BitLengthTable bitLength;
};

class Rar5Unpacker final : public Unpacker {
 public:
  UnpackStatus Start(ByteStream* packed, uint64_t dictSize, bool solid,
                     uint64_t unpackedSize) override;
  UnpackResult Decode(std::span<uint8_t> out) override;

 private:
  UnpackStatus Fail(UnpackStatus s) {
    failure_ = s;
    return s;
  }

  UnpackStatus ReadBlockHeader();
  UnpackStatus ReadTables();
  // Handles block boundaries and input refills between symbols; sets fastEnd_.
  UnpackStatus SlowStep();
  // Decodes until the decode position reaches limit or the stream ends.
  UnpackStatus DecodeSome(uint64_t limit);
  UnpackStatus AddFilter(uint64_t start, uint32_t length, unsigned type, unsigned channels);
  UnpackStatus ApplyFrontFilter();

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
  bool haveStream_ = false;

  uint64_t oldDist_[4] = {};
  uint32_t lastLength_ = 0;
  bool tablesRead_ = false;

  uint64_t blockEndBits_ = 0;
  bool lastBlock_ = false;
  bool streamDone_ = false;
  // Below this input position a whole symbol needs no checks.
  const uint8_t* fastEnd_ = nullptr;
  uint64_t checkedPos_ = 0;  // decode position at the last checked step
  UnpackStatus failure_ = UnpackStatus::kMore;
  UnpackStatus deferred_ = UnpackStatus::kMore;  // decoding failed; flush, then report

  std::vector<Rar5Filter> filters_;
  size_t filterHead_ = 0;
  std::unique_ptr<uint8_t[]> filterBuf_;
  size_t filterBufSize_ = 0;
  const uint8_t* filterOut_ = nullptr;
  size_t filterOutLeft_ = 0;
};

UnpackStatus Rar5Unpacker::Start(ByteStream* packed, uint64_t dictSize, bool solid,
                               uint64_t unpackedSize) {
  failure_ = deferred_ = UnpackStatus::kMore;
  if (!tables_) {
    tables_.reset(new (std::nothrow) Tables);
    if (!tables_) return Fail(UnpackStatus::kNoMemory);
  }
  if (dictSize > kMaxDictionary) return Fail(UnpackStatus::kCorruptData);
  if (dictSize > SIZE_MAX / 4) return Fail(UnpackStatus::kNoMemory);
  size_t want = kMinWindow;
  while (want < dictSize) want <<= 1;
  bool continues = solid && haveStream_;
  // A solid entry keeps its stream's history at the same absolute positions.
  if (want > window_.Size() && !window_.Grow(want, pos_, continues ? pos_ - streamStart_ : 0)) {
    return Fail(UnpackStatus::kNoMemory);
  }

  if (!continues) {
    streamStart_ = pos_;
    for (uint64_t& d : oldDist_) d = 0;
    lastLength_ = 0;
    tablesRead_ = false;
  }
  haveStream_ = true;
  fileStart_ = flushed_ = checkedPos_ = pos_;
  filters_.clear();
  filterHead_ = 0;
  filterOutLeft_ = 0;
  produced_ = 0;
  unpackedSize_ = unpackedSize;
  streamDone_ = false;
  blockEndBits_ = 0;
  lastBlock_ = false;
  if (!input_.Reset(packed)) return Fail(UnpackStatus::kNoMemory);
  br_.Attach(&input_);

  if (unpackedSize == 0) {
    // An empty entry may come with no packed data at all.
    if (!input_.Ensure(1)) return Fail(UnpackStatus::kInputError);
    if (input_.AtEnd()) {
      streamDone_ = true;
      return UnpackStatus::kMore;
    }
  }
  UnpackStatus s = ReadBlockHeader();
  if (s != UnpackStatus::kMore) return Fail(s);
  return UnpackStatus::kMore;
}

UnpackStatus Rar5Unpacker::ReadBlockHeader() {
  br_.Align();
  uint32_t flags = br_.Bits(8);
  uint32_t check = br_.Bits(8);
  unsigned sizeBytes = ((flags >> kBlockSizeBytesShift) & 3) + 1;
  if (sizeBytes == 4) return UnpackStatus::kCorruptData;
  uint32_t sum = 0x5A ^ flags;
  uint64_t size = 0;
  for (unsigned i = 0; i < sizeBytes; ++i) {
    uint32_t b = br_.Bits(8);
    sum ^= b;
    size |= uint64_t{b} << (8 * i);
  }
  if (br_.Failed()) return UnpackStatus::kInputError;
  if (br_.Overran()) return UnpackStatus::kDataExhausted;
  if ((sum & 0xFF) != check) return UnpackStatus::kCorruptData;
  // The last byte of the block holds (flags & 7) + 1 valid bits.
  uint64_t start = br_.AbsoluteBitPos();
  blockEndBits_ = start + size * 8 - 8 + ((flags & 7) + 1);
  lastBlock_ = (flags & kBlockLast) != 0;
  if (flags & kBlockTables) return ReadTables();
  if (!tablesRead_) return UnpackStatus::kCorruptData;
  return UnpackStatus::kMore;
}

UnpackStatus Rar5Unpacker::ReadTables() {
  Tables& t = *tables_;
  uint8_t lengths[kTableSize];
  if (UnpackStatus s = ReadCodeLengths(br_, t.bitLength, lengths, kTableSize, nullptr);
      s != UnpackStatus::kMore) {
    return s;
  }
  const uint8_t* l = lengths;
  if (!t.main.Build(l) || !t.dist.Build(l + kDistLengthsAt) || !t.align.Build(l + kLowDistLengthsAt) ||
      !t.length.Build(l + kRepLengthsAt)) {
    tablesRead_ = false;
    return UnpackStatus::kCorruptData;
  }
  tablesRead_ = true;
  return UnpackStatus::kMore;
}

UnpackStatus Rar5Unpacker::SlowStep() {
  for (;;) {
    // Pulls more input when the view runs short.
    br_.Need();
    if (br_.Failed()) return UnpackStatus::kInputError;
    if (br_.Overran()) {
      // The symbol decoded since the last check ran into the zero padding:
      // its bytes are not data. (Symbols decoded between checks never can.)
      pos_ = checkedPos_;
      return UnpackStatus::kDataExhausted;
    }
    if (br_.AbsoluteBitPos() >= blockEndBits_) {
      if (lastBlock_) {
        streamDone_ = true;
        return UnpackStatus::kMore;
      }
      UnpackStatus s = ReadBlockHeader();
      if (s != UnpackStatus::kMore) return s;
      continue;  // the new block may be empty
    }
    checkedPos_ = pos_;
    // A step of the decoding loop takes at most 121 bits (two literals, then
    // a filter record: 3 * 15 + 2 * 34 + 8; a match after two literals takes
    // 45 + 9 + 15 + 26 + 15 = 110), under 16 bytes. A step that starts with
    // the read position 24 bytes short of the data's end therefore consumes
    // real data only (its refills load at most 3 bytes into the zero slack
    // after it), and one that starts 16 bytes short of the block end cannot
    // reach it: the block end is only ever reached at a checked step.
    const uint8_t* view = br_.ViewStart();
    const int64_t dataLimit = (br_.DataEnd() - view) - 24;
    const int64_t blockLimit = static_cast<int64_t>(blockEndBits_ / 8 - br_.ViewOffset()) - 16;
    const int64_t limit = dataLimit < blockLimit ? dataLimit : blockLimit;
    fastEnd_ = view + (limit > 0 ? limit : 0);
    return UnpackStatus::kMore;
  }
}

UnpackStatus Rar5Unpacker::AddFilter(uint64_t start, uint32_t length, unsigned type,
                                   unsigned channels) {
  if (type > static_cast<unsigned>(Rar5FilterType::kArm)) return UnpackStatus::kCorruptData;
  if (length > kMaxFilterBlock) return UnpackStatus::kCorruptData;
  if (length == 0) return UnpackStatus::kMore;  // changes nothing
  if (filterHead_ == filters_.size()) {
    filters_.clear();
    filterHead_ = 0;
  }
  if (filters_.size() - filterHead_ >= kMaxPendingFilters) return UnpackStatus::kCorruptData;
  // Blocks come in output order and do not overlap.
  if (filterHead_ < filters_.size()) {
    const Rar5Filter& last = filters_.back();
    if (start < last.start + last.length) return UnpackStatus::kCorruptData;
  }
  Rar5Filter f;
  f.start = start;
  f.length = length;
  f.type = static_cast<Rar5FilterType>(type);
  f.channels = static_cast<uint8_t>(channels);
  filters_.push_back(f);
  return UnpackStatus::kMore;
}

// Length from a length slot: slots 0-7 are lengths 2-9, then each group of
// four slots doubles the range and adds one extra bit.
inline uint32_t SlotToLength(uint32_t slot, uint64_t& bits, unsigned& count) {
  if (slot < 8) return slot + 2;
  unsigned lbits = slot / 4 - 1;
  uint32_t len = 2 + ((4 | (slot & 3)) << lbits);
  len += static_cast<uint32_t>(bits >> (64 - lbits));
  bits <<= lbits;
  count -= lbits;
  return len;
}

UnpackStatus Rar5Unpacker::DecodeSome(uint64_t limit) {
  const Tables& t = *tables_;
  uint8_t* const win = window_.Data();
  const size_t mask = window_.Mask();
  const uint64_t winSize = window_.Size();
  const uint64_t streamStart = streamStart_;

  uint64_t pos = pos_;
  const uint8_t* p = br_.cur;
  uint64_t bits = br_.bits;
  unsigned count = br_.count;
  const uint8_t* fastEnd = nullptr;  // forces a check before the first symbol
  // Only count's low six bits are the count: a main-table entry is
  // subtracted whole (its low bits are the code length, the bits above six
  // are zero or the symbol), and Refill<true> reads no more.
  const auto refill = [&] { BitReader::Refill<true>(bits, count, p); };
  const auto take = [&](unsigned n) { return BitReader::Take(bits, count, n); };
  const auto mainSymbol = [&]() -> uint32_t {
    const uint32_t e = t.main.Entry(bits);
    bits <<= (e & 63);
    count -= e;
    return e >> 16;
  };
  uint64_t d0 = oldDist_[0], d1 = oldDist_[1], d2 = oldDist_[2], d3 = oldDist_[3];
  uint32_t lastLength = lastLength_;
  UnpackStatus status = UnpackStatus::kMore;

  auto save = [&] {
    pos_ = pos;
    br_.cur = p;
    br_.bits = bits;
    br_.count = count & 63;
    oldDist_[0] = d0;
    oldDist_[1] = d1;
    oldDist_[2] = d2;
    oldDist_[3] = d3;
    lastLength_ = lastLength;
  };

  // Only bytes of this stream may be referenced (a fresh window holds none).
  const auto distOk = [&](uint64_t dist, uint64_t at) {
    return dist - 1 < at - streamStart && dist <= winSize;
  };
  // Everything after a main symbol of 256 or more, up to the copy: sets
  // dist and len (len 0: nothing to copy, and dist 1); the caller checks
  // dist. at() gives the decode position, where a filter block starts from
  // (asked for only then). Needs 9 valid bits on entry (a length's extra
  // bits); refills before anything more.
  const auto match = [&](uint32_t sym, auto at, uint64_t& dist, uint32_t& len)
                         __attribute__((always_inline)) -> UnpackStatus {
    if (sym >= 262) {
      if (sym >= kNC) [[unlikely]] return UnpackStatus::kCorruptData;
      len = SlotToLength(sym - 262, bits, count);
      refill();
      const uint32_t slot = t.dist.Decode(bits, count);
      if (slot < 4) {
        dist = slot + 1;
      } else {
        if (slot >= kDC) [[unlikely]] return UnpackStatus::kCorruptData;
        const unsigned dbits = slot / 2 - 1;
        dist = 1 + (uint64_t{2 | (slot & 1)} << dbits);
        if (dbits >= 4) {
          // No refill: the one before the slot left 56 bits, enough for the
          // slot's code (15), its upper extra bits (26 at most, slot 63) and
          // the low bits' code (15).
          if (dbits > 4) dist += uint64_t{take(dbits - 4)} << 4;
          const uint32_t low = t.align.Decode(bits, count);
          if (low >= kLDC) [[unlikely]] return UnpackStatus::kCorruptData;
          dist += low;
        } else {
          dist += take(dbits);
        }
      }
      // Longer distances only pay off for longer matches, so the encoder
      // leaves the minimum out of the stored length.
      if (dist > 0x100) ++len;
      if (dist > 0x2000) ++len;
      if (dist > 0x40000) ++len;
      d3 = d2;
      d2 = d1;
      d1 = d0;
      d0 = dist;
      lastLength = len;
    } else if (sym >= 258) {
      switch (sym) {
        case 258:
          dist = d0;
          break;
        case 259:
          dist = d1;
          d1 = d0;
          d0 = dist;
          break;
        case 260:
          dist = d2;
          d2 = d1;
          d1 = d0;
          d0 = dist;
          break;
        default:
          dist = d3;
          d3 = d2;
          d2 = d1;
          d1 = d0;
          d0 = dist;
          break;
      }
      refill();
      const uint32_t slot = t.length.Decode(bits, count);
      if (slot >= kRC) [[unlikely]] return UnpackStatus::kCorruptData;
      len = SlotToLength(slot, bits, count);
      lastLength = len;
    } else if (sym == 257) {
      if (lastLength == 0) {
        // Nothing to repeat yet; a distance of 1 and length 0 copies nothing.
        dist = 1;
        len = 0;
        return UnpackStatus::kMore;
      }
      dist = d0;
      len = lastLength;
    } else {
      // Filter record: block start relative to here, block length, type.
      uint32_t field[2];
      for (uint32_t& f : field) {
        refill();
        const uint32_t nbytes = take(2) + 1;
        uint32_t value = 0;
        for (uint32_t i = 0; i < nbytes; ++i) value |= take(8) << (8 * i);
        f = value;
      }
      refill();
      const uint32_t type = take(3);
      uint32_t channels = 0;
      if (type == static_cast<uint32_t>(Rar5FilterType::kDelta)) channels = take(5) + 1;
      dist = 1;
      len = 0;
      return AddFilter(at() + field[0], field[1], type, channels);
    }
    return UnpackStatus::kMore;
  };

  for (;;) {
    if (p >= fastEnd || pos >= limit) [[unlikely]] {
      save();
      if (pos >= limit) return UnpackStatus::kMore;
      status = SlowStep();
      if (status != UnpackStatus::kMore || streamDone_) return status;
      p = br_.cur;
      bits = br_.bits;
      count = br_.count;
      fastEnd = fastEnd_;
    }
    const size_t off = pos & mask;
    const uint64_t room = std::min<uint64_t>(limit - pos, winSize - off);
    if (room > kFastOutMargin && p < fastEnd) {
      // Fast loop: steps go on while one starts below fastEnd (so it stays
      // in the real data and inside the block) and below dstEnd (so it
      // reaches neither limit nor the window's end: no wrap on the write
      // side). One refill serves up to three main symbols (45 bits of 56),
      // and a match's length bits after them (9 more).
      uint8_t* const start = win + off;
      uint8_t* dst = start;
      uint8_t* const dstEnd = start + (room - kFastOutMargin);
      // Where this stream's bytes begin in the window, if after its start: a
      // distance of at most dst - low reaches this stream's bytes without
      // wrapping (streamStart <= pos, so low <= start).
      const uint64_t lapStart = pos - off;
      const uint8_t* const low = win + (streamStart > lapStart ? streamStart - lapStart : 0);
      do {
        refill();
        uint32_t sym;
        if (LiteralRun(dst, sym, mainSymbol) == 3) continue;
        uint64_t dist;
        uint32_t len;
        const auto at = [&] { return pos + static_cast<uint64_t>(dst - start); };
        status = match(sym, at, dist, len);
        if (status != UnpackStatus::kMore) [[unlikely]] break;
        // 1 <= dist <= dst - low: the source is this stream's, behind dst in
        // the window (dist 0 wraps to the other branch). Under the window
        // size, at most 4 GiB, dist fits 32 bits.
        if (dist - 1 < static_cast<size_t>(dst - low)) [[likely]] {
          CopyForward(dst, dst - dist, len, static_cast<uint32_t>(dist));
        } else if (len != 0) {
          // The source wraps, or lies before this stream's start.
          if (!distOk(dist, at())) [[unlikely]] {
            status = UnpackStatus::kCorruptData;
            break;
          }
          CopyMatch(win, mask, static_cast<size_t>(dst - win), dist, len);
        }
        dst += len;
      } while (dst < dstEnd && p < fastEnd);
      pos += static_cast<uint64_t>(dst - start);
      if (status != UnpackStatus::kMore) break;
      continue;
    }
    // A checked step (the read position past fastEnd), or near limit or the
    // window's end: one symbol, masked writes.
    refill();
    const uint32_t sym = mainSymbol();
    if (sym < 256) {
      win[pos & mask] = static_cast<uint8_t>(sym);
      ++pos;
      continue;
    }
    uint64_t dist;
    uint32_t len;
    status = match(sym, [&] { return pos; }, dist, len);
    if (status != UnpackStatus::kMore) break;
    if (len == 0) continue;
    if (!distOk(dist, pos)) [[unlikely]] {
      status = UnpackStatus::kCorruptData;
      break;
    }
    CopyMatch(win, mask, pos, dist, len);
    pos += len;
  }
  save();
  return status;
}

UnpackStatus Rar5Unpacker::ApplyFrontFilter() {
  const Rar5Filter f = filters_[filterHead_++];
  size_t n = f.length;
  // The x86 filter may read a little past the block; the delta filter needs
  // room for a copy of a block that wraps around the window's end.
  size_t need = (f.type == Rar5FilterType::kDelta ? 2 * n : n) + kX86FilterSlack;
  if (need > filterBufSize_) {
    // Grows to twice the largest block seen at most (8 MiB), once per size.
    filterBuf_.reset(new (std::nothrow) uint8_t[need]);
    if (!filterBuf_) {
      filterBufSize_ = 0;
      return UnpackStatus::kNoMemory;
    }
    filterBufSize_ = need;
  }
  uint8_t* data = filterBuf_.get();
  if (f.type == Rar5FilterType::kDelta) {
    // Reads the block straight from the window unless it wraps.
    const size_t at = f.start & window_.Mask();
    const uint8_t* src = window_.Data() + at;
    if (n > window_.Size() - at) {
      window_.CopyOut(data + n, f.start, n);
      src = data + n;
    }
    UndoDelta(src, data, n, f.channels);
  } else {
    window_.CopyOut(data, f.start, n);
    std::memset(data + n, 0, kX86FilterSlack);
    const uint32_t fileOffset = static_cast<uint32_t>(f.start - fileStart_);
    if (f.type == Rar5FilterType::kArm) {
      UndoArm(data, n, fileOffset);
    } else {
      UndoX86(data, n, fileOffset, f.type == Rar5FilterType::kE8E9, kX86ImageSize - 1);
    }
  }
  filterOut_ = data;
  filterOutLeft_ = n;
  flushed_ = f.start + n;
  return UnpackStatus::kMore;
}

UnpackResult Rar5Unpacker::Decode(std::span<uint8_t> out) {
  if (failure_ != UnpackStatus::kMore) return {0, failure_};
  size_t done = 0;
  for (;;) {
    uint64_t left = unpackedSize_ == kUnknownSize ? kUnknownSize : unpackedSize_ - produced_;
    if (left == 0) return {done, UnpackStatus::kEnd};
    size_t want = out.size() - done;
    if (want > left) want = static_cast<size_t>(left);
    if (want == 0) return {done, UnpackStatus::kMore};

    if (filterOutLeft_ > 0) {
      size_t n = want < filterOutLeft_ ? want : filterOutLeft_;
      std::memcpy(out.data() + done, filterOut_, n);
      filterOut_ += n;
      filterOutLeft_ -= n;
      done += n;
      produced_ += n;
      continue;
    }
    bool havePending = filterHead_ < filters_.size();
    uint64_t ready = pos_;
    if (havePending && filters_[filterHead_].start < ready) ready = filters_[filterHead_].start;
    if (flushed_ < ready) {
      uint64_t avail = ready - flushed_;
      size_t n = avail < want ? static_cast<size_t>(avail) : want;
      window_.CopyOut(out.data() + done, flushed_, n);
      flushed_ += n;
      done += n;
      produced_ += n;
      continue;
    }
    if (havePending) {
      const Rar5Filter& f = filters_[filterHead_];
      if (f.start == flushed_ && pos_ >= f.start + f.length) {
        UnpackStatus s = ApplyFrontFilter();
        if (s != UnpackStatus::kMore) return {done, Fail(s)};
        continue;
      }
    }
    if (deferred_ != UnpackStatus::kMore) return {done, Fail(deferred_)};
    if (streamDone_) {
      // A filter whose block the stream never finished cannot be applied.
      if (havePending && filters_[filterHead_].start < pos_) {
        return {done, Fail(UnpackStatus::kCorruptData)};
      }
      return {done, UnpackStatus::kEnd};
    }
    uint64_t limit = flushed_ + window_.Size() - kAheadMargin;
    if (limit > pos_ + kDecodeChunk) limit = pos_ + kDecodeChunk;
    if (limit <= pos_) return {done, Fail(UnpackStatus::kCorruptData)};  // cannot happen: filters fit
    // A failure is reported once the bytes decoded before it are handed out.
    deferred_ = DecodeSome(limit);
  }
}

}  // namespace

std::unique_ptr<Unpacker> NewRar5Unpacker() { return std::make_unique<Rar5Unpacker>(); }

}  // namespace extraer::rar::detail
