// The RAR 5.0 filter queue: the blocks the stream's filter records name, in
// output order, and the filtered bytes of the block at the front while they
// are handed out.
//
// The decoder records a block when it reads its record, and decodes on. The
// output side copies unfiltered bytes up to the front block's start, then,
// once the decoder has produced the whole block, filters a copy of it and
// hands that out instead: the window keeps the unfiltered bytes that later
// matches refer to.
//
// Output stops at the entry's declared size. A block that runs past it needs
// only as many bytes past the size as its bytes before it depend on: the
// queue moves the decoder's end for output there (DecodeEnd). After the
// output (Discard) records are still checked, never applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "rar/decode/filters.h"
#include "rar/decode/unpacker.h"
#include "rar/decode/window.h"
#include "rar/rar5/filters.h"

namespace extraer::rar::detail {

class Rar5FilterQueue {
 public:
  // An entry whose output ends at decode position declaredEnd: nothing
  // pending, nothing to hand out.
  void Reset(uint64_t declaredEnd);
  // Output is over: pending blocks and filtered bytes not handed out are
  // dropped, and records are only checked from here on.
  void Discard();

  // Checks a filter record and queues its block if it covers output.
  // restRoom() gives the bytes that may still be decoded past the declared
  // size, which a delta block running past it must fit in; only such a
  // block asks. Out of line: records are rare, and the loop that reads
  // them stays small.
  template <class RestRoomFn>
  [[gnu::noinline]] UnpackStatus Add(uint64_t start, uint32_t length, unsigned type, unsigned channels,
                                     RestRoomFn restRoom);
  // Where decoding for output stops: the declared end, or the end of what
  // a filter block running past it needs.
  uint64_t DecodeEnd() const { return decodeEnd_; }
  // End of the last block recorded (0 before any).
  uint64_t LastEnd() const { return lastEnd_; }

  // Filtered bytes of the front block not yet handed out.
  size_t FilteredLeft() const { return outLeft_; }
  // Hands out the next n <= FilteredLeft() filtered bytes.
  void TakeFiltered(uint8_t* dst, size_t n) {
    if (deltaOut_) {
      delta_.Next(dst, n);
    } else {
      std::memcpy(dst, out_, n);
      out_ += n;
    }
    outLeft_ -= n;
  }
  // Decoded bytes below this position (pos: the decode position) go out as
  // they are: the front block, if any, begins no earlier.
  uint64_t UnfilteredEnd(uint64_t pos) const {
    return head_ < blocks_.size() && blocks_[head_].start < pos ? blocks_[head_].start : pos;
  }
  // The front block starts at the output position and is decoded whole.
  bool FrontReady(uint64_t flushed, uint64_t pos) const {
    if (head_ == blocks_.size()) return false;
    const Rar5Filter& f = blocks_[head_];
    return f.start == flushed && pos >= f.start + f.length;
  }
  // A block has begun that the decoded bytes (up to pos) do not finish.
  bool Unfinished(uint64_t pos) const { return head_ < blocks_.size() && blocks_[head_].start < pos; }
  // Filters the front block (FrontReady) out of the window into the bytes
  // FilteredLeft counts; *flushed moves past the block. fileStart: the
  // entry's first decode position, from which x86 and ARM addresses count.
  UnpackStatus ApplyFront(const Window& window, uint64_t fileStart, uint64_t* flushed);

 private:
  // Queues a checked block.
  UnpackStatus Push(uint64_t start, uint32_t length, unsigned type, unsigned channels);

  // Blocks pending at most; a stream that records more is corrupt.
  static constexpr size_t kMaxPending = 8192;

  std::vector<Rar5Filter> blocks_;
  size_t head_ = 0;       // blocks_[head_..] are pending
  uint64_t lastEnd_ = 0;  // end of the last block recorded: blocks may not overlap
  uint64_t declaredEnd_ = 0;
  uint64_t decodeEnd_ = 0;
  bool discarding_ = false;  // output is over

  std::unique_ptr<uint8_t[]> buf_;  // a filtered block (plus the x86 slack)
  size_t bufSize_ = 0;
  const uint8_t* out_ = nullptr;  // next filtered byte in buf_
  size_t outLeft_ = 0;
  // A delta block is undone piece by piece straight into the output, from
  // the window (or buf_ when it wraps), instead of from out_.
  bool deltaOut_ = false;
  DeltaStream delta_;
};

// An x86 or ARM filter changes a byte from what lies at most this far after
// it (an opcode's four operand bytes, an instruction's last byte): a block
// cut this far past the declared size filters the bytes before it as the
// whole block would. A delta block mixes bytes from all over the block.
inline constexpr uint64_t kFilterLookahead = 4;

template <class RestRoomFn>
UnpackStatus Rar5FilterQueue::Add(uint64_t start, uint32_t length, unsigned type, unsigned channels,
                                  RestRoomFn restRoom) {
  if (type > static_cast<unsigned>(Rar5FilterType::kArm)) return UnpackStatus::kCorruptData;
  if (length > kMaxFilterBlock) return UnpackStatus::kCorruptData;
  if (length == 0) return UnpackStatus::kOk;  // changes nothing
  // Blocks come in output order and do not overlap.
  if (start < lastEnd_) return UnpackStatus::kCorruptData;
  lastEnd_ = start + length;
  // Past the output only the record's soundness matters.
  if (discarding_ || start >= declaredEnd_) return UnpackStatus::kOk;
  if (declaredEnd_ - start < length) {
    // The block runs past the declared size: decode only as far as the
    // bytes before the size need.
    if (type != static_cast<unsigned>(Rar5FilterType::kDelta)) {
      if (declaredEnd_ - start + kFilterLookahead < length) {
        length = static_cast<uint32_t>(declaredEnd_ - start + kFilterLookahead);
      }
    } else if (start + length - declaredEnd_ > restRoom()) {
      return UnpackStatus::kRestTooLong;
    }
    decodeEnd_ = start + length;
  }
  return Push(start, length, type, channels);
}

}  // namespace extraer::rar::detail
