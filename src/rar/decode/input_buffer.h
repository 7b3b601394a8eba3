// Buffered packed input shared by the bit reader of both decoders and the PPMd range
// decoder. Refilled from the packed ByteStream in large blocks. Past the end
// of the packed data it hands out zeros and counts them, so hot loops need no
// per-byte end test; decoders check Overrun() at block ends and report
// data-exhausted when it is set.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/byte_stream.h"

namespace extraer::rar::detail {

class InputBuffer {
 public:
  static constexpr size_t kCapacity = size_t{1} << 16;
  // Zero bytes kept readable after the end of the valid data, so a reader may
  // load 8 bytes at any position below End().
  static constexpr size_t kSlack = 64;

  // Starts over on a new source. The buffer is made on the first call and
  // kept; false when it cannot be allocated (the decoder reports no memory).
  [[nodiscard]] bool Reset(ByteStream* src) {
    if (!buf_) {
      buf_.reset(new (std::nothrow) uint8_t[kCapacity + kSlack]);
      if (!buf_) return false;
      std::memset(buf_.get(), 0, kCapacity + kSlack);
    }
    src_ = src;
    pos_ = end_ = 0;
    bufOffset_ = 0;
    overrun_ = 0;
    ended_ = failed_ = false;
    return true;
  }

  // Makes at least min(need, kSlack) bytes readable at Data(), pulling from the
  // source as needed. When the source has ended, the missing bytes are zeros
  // and are counted once consumed (see Consume). Returns false only when the
  // source failed; the caller then reports kInputError.
  bool Ensure(size_t need) {
    if (end_ - pos_ >= need) return true;
    return Refill(need);
  }

  const uint8_t* Data() const { return buf_.get() + pos_; }
  size_t Available() const { return end_ - pos_; }  // valid bytes, not slack

  // Consumes n bytes; bytes beyond the valid data count as overrun.
  void Consume(size_t n) {
    size_t avail = end_ - pos_;
    if (n > avail) {
      overrun_ += n - avail;
      pos_ = end_;
    } else {
      pos_ += n;
    }
  }

  // One byte, 0 past the end (counted). Fast path inline.
  uint8_t GetByte() {
    if (pos_ < end_) return buf_[pos_++];
    return SlowGetByte();
  }

  // Valid bytes consumed since Reset: the packed-data offset of Data().
  uint64_t Offset() const { return bufOffset_ + pos_; }
  uint64_t Overrun() const { return overrun_; }
  bool Failed() const { return failed_; }
  // True once the source reported its end and every valid byte is consumed.
  bool AtEnd() const { return ended_ && pos_ >= end_; }

 private:
  bool Refill(size_t need) {
    if (need > kSlack) need = kSlack;
    // Move the unread tail to the front, then read until need bytes or end.
    size_t tail = end_ - pos_;
    if (pos_ > 0) {
      bufOffset_ += pos_;
      std::memmove(buf_.get(), buf_.get() + pos_, tail);
      pos_ = 0;
      end_ = tail;
    }
    while (!ended_ && !failed_ && end_ - pos_ < need) {
      ReadResult r = src_->Read(std::span<uint8_t>(buf_.get() + end_, kCapacity - end_));
      end_ += r.count;
      if (r.state == ReadState::kEnd) ended_ = true;
      // The error itself is kept by the reader that serves the source.
      if (r.state == ReadState::kError) failed_ = true;
    }
    std::memset(buf_.get() + end_, 0, kSlack);
    return !failed_;
  }

  // Out of line: the decoding loops inline GetByte, and this part, taken
  // once per buffer refill, would only crowd them.
  [[gnu::noinline]] uint8_t SlowGetByte() {
    if (!Ensure(1) || pos_ >= end_) {
      ++overrun_;
      return 0;
    }
    return buf_[pos_++];
  }

  std::unique_ptr<uint8_t[]> buf_;
  ByteStream* src_ = nullptr;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t bufOffset_ = 0;  // packed-data offset of buf_[0]
  uint64_t overrun_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace extraer::rar::detail
