// Packed input and bit reader of the RAR 5.0 decoder.
//
// Bits are taken most significant first. The bit buffer is kept left-aligned
// in 64 bits and refilled a word at a time: after Refill() it holds at least
// 56 valid bits. The byte buffer keeps kSlack zero bytes after its valid data,
// so a refill may load 8 bytes at any position up to End() + kSlack - 8; the
// decoder checks the exact bit position against ValidBits() at block ends and
// near the end of the data, and reports data-exhausted once it is passed.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/byte_stream.h"
#include "common/endian.h"

namespace extraer::rar::detail {

class PackedBits {
 public:
  static constexpr size_t kCapacity = size_t{1} << 16;
  static constexpr size_t kSlack = 64;
  // The decoder keeps at least this many bytes readable ahead of its read
  // position while the source has more to give.
  static constexpr size_t kLookahead = 32;

  // Returns false when the buffer could not be allocated.
  bool Init() {
    if (buf_) return true;
    buf_.reset(new (std::nothrow) uint8_t[kCapacity + kSlack]);
    if (!buf_) return false;
    std::memset(buf_.get(), 0, kCapacity + kSlack);
    return true;
  }

  void Reset(ByteStream* src) {
    src_ = src;
    base_ = 0;
    pos_ = end_ = 0;
    bits_ = 0;
    count_ = 0;
    ended_ = failed_ = false;
    error_ = Error();
    std::memset(buf_.get(), 0, kSlack);
  }

  // Pulls more bytes when fewer than kLookahead are left. Bytes before pos_
  // are no longer needed: the bit buffer already holds what is left of them.
  void Fill() {
    if (end_ - pos_ >= kLookahead || ended_ || failed_ || pos_ > end_) return;
    size_t tail = end_ - pos_;
    std::memmove(buf_.get(), buf_.get() + pos_, tail);
    base_ += pos_;
    pos_ = 0;
    end_ = tail;
    while (!ended_ && !failed_ && end_ < kLookahead) {
      ReadResult r = src_->Read(std::span<uint8_t>(buf_.get() + end_, kCapacity - end_));
      end_ += r.count;
      if (r.state == ReadState::kEnd) ended_ = true;
      if (r.state == ReadState::kError) {
        failed_ = true;
        error_ = std::move(r.error);
      }
    }
    std::memset(buf_.get() + end_, 0, kSlack);
  }

  // Bit-level access for headers and tables (not the hot loop).
  void Refill() {
    bits_ |= LoadBe64(buf_.get() + pos_) >> count_;
    pos_ += (63 - count_) >> 3;
    count_ |= 56;
  }
  // 1 <= n <= 32.
  uint32_t Bits(unsigned n) {
    Fill();
    Refill();
    uint32_t v = static_cast<uint32_t>(bits_ >> (64 - n));
    bits_ <<= n;
    count_ -= n;
    return v;
  }
  void AlignToByte() {
    unsigned drop = count_ & 7;
    bits_ <<= drop;
    count_ -= drop;
  }

  // Absolute bit position of the next unread bit in the packed data.
  uint64_t BitPos() const { return (base_ + pos_) * 8 - count_; }
  // Valid packed bits known so far; all of them once Ended().
  uint64_t ValidBits() const { return (base_ + end_) * 8; }
  bool Ended() const { return ended_; }
  bool Failed() const { return failed_; }
  const Error& SourceError() const { return error_; }
  // Reading beyond the data: only zeros from here on.
  bool Overrun() const { return ended_ && BitPos() > ValidBits(); }

  // Hot-loop access: the decoder copies these into locals and writes them back.
  const uint8_t* Buffer() const { return buf_.get(); }
  uint64_t Base() const { return base_; }
  size_t End() const { return end_; }
  size_t pos_ = 0;
  uint64_t bits_ = 0;
  unsigned count_ = 0;

 private:
  std::unique_ptr<uint8_t[]> buf_;
  ByteStream* src_ = nullptr;
  uint64_t base_ = 0;  // absolute offset of buf_[0]
  size_t end_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  Error error_;
};

}  // namespace extraer::rar::detail
