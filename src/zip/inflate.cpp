// Raw DEFLATE decoding. ISA-L does the work on well-formed data; it is fast
// but vague when a stream is damaged (it may hand out a few bytes that are
// not from the stream before a bad back-reference, overshoot the input
// position of the fault, and its state after an error cannot be trusted).
// So on any failure or early end, the entry is decoded again from its first
// byte with zlib, whose error path is exact: the bytes already handed over
// are skipped, and zlib's output up to the fault and its input offset decide
// what the caller gets.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "zip/zip_internal.h"

namespace extraer::zip::detail {
namespace {

class InflateDecoder final : public Decoder {
 public:
  InflateDecoder(PackedRange* in, inflate_state* isal) : in_(in), isal_(isal) {
    isal_inflate_init(isal_);
    isal_->crc_flag = ISAL_DEFLATE;  // raw stream, no wrapper, no checksum
    isal_->hist_bits = 0;            // the full 32 KiB window
  }

  ~InflateDecoder() override {
    if (zlibReady_) inflateEnd(&z_);
  }

  ReadResult Decode(std::span<uint8_t> out) override {
    ReadResult d = zlibReady_ ? DecodeZlib(out) : DecodeIsal(out);
    delivered_ += d.count;
    return d;
  }

 private:
  ReadResult DecodeIsal(std::span<uint8_t> out) {
    size_t room = std::min<size_t>(out.size(), UINT32_MAX);
    size_t produced = 0;
    for (;;) {
      if (isal_->avail_in == 0 && !in_->Exhausted()) {
        auto next = in_->Next();
        if (!next.Ok()) return {produced, ReadState::kError, next.GetError()};
        isal_->next_in = const_cast<uint8_t*>(next.Value().data());
        isal_->avail_in = static_cast<uint32_t>(next.Value().size());
      }
      uint32_t inBefore = isal_->avail_in;
      isal_->next_out = out.data() + produced;
      isal_->avail_out = static_cast<uint32_t>(room - produced);
      int ret = isal_inflate(isal_);
      size_t now = room - isal_->avail_out;
      // What ISA-L wrote in a failing call is not trusted: zlib redoes it.
      if (ret < 0) return SwitchToZlib(out);
      bool progressed = now != produced || isal_->avail_in != inBefore;
      produced = now;
      if (isal_->block_state == ISAL_BLOCK_FINISH) return {produced, ReadState::kEnd, {}};
      if (produced == room) return {produced, ReadState::kMore, {}};
      // Input used up without the final block, or a stall: zlib decides
      // exactly how much can be decoded before the end.
      if (isal_->avail_in == 0 && in_->Exhausted()) return SwitchToZlib(out);
      if (!progressed && isal_->avail_in != 0) return SwitchToZlib(out);
    }
  }

  // Bytes ISA-L produced in the current call are dropped; zlib starts over
  // and hands out everything after what earlier calls delivered.
  ReadResult SwitchToZlib(std::span<uint8_t> out) {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) {
      return {0, ReadState::kError, ExactDecoderSetupError()};
    }
    zlibReady_ = true;
    in_->Rewind();
    uint64_t skip = delivered_;
    while (skip > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(out.size(), skip));
      ReadResult d = DecodeZlib(out.first(chunk));
      if (d.state != ReadState::kMore) {
        // zlib stops no later than where ISA-L already was: nothing new.
        d.count = 0;
        return d;
      }
      skip -= d.count;
    }
    return DecodeZlib(out);
  }

  ReadResult DecodeZlib(std::span<uint8_t> out) {
    size_t room = std::min<size_t>(out.size(), UINT_MAX);
    size_t produced = 0;
    for (;;) {
      if (z_.avail_in == 0 && !in_->Exhausted()) {
        auto next = in_->Next();
        if (!next.Ok()) return {produced, ReadState::kError, next.GetError()};
        z_.next_in = const_cast<Bytef*>(next.Value().data());
        z_.avail_in = static_cast<uInt>(next.Value().size());
      }
      z_.next_out = out.data() + produced;
      z_.avail_out = static_cast<uInt>(room - produced);
      int ret = inflate(&z_, Z_NO_FLUSH);
      produced = room - z_.avail_out;
      switch (ret) {
        case Z_STREAM_END: return {produced, ReadState::kEnd, {}};
        case Z_OK:
        case Z_BUF_ERROR: break;
        default:  // Z_DATA_ERROR, and the impossible Z_NEED_DICT / Z_MEM_ERROR
          return {produced, ReadState::kError, CorruptInputError(z_.total_in)};
      }
      if (produced == room) return {produced, ReadState::kMore, {}};
      if (z_.avail_in == 0 && in_->Exhausted()) {
        return {produced, ReadState::kError, UnexpectedEndError()};
      }
    }
  }

  PackedRange* in_;
  inflate_state* isal_;
  z_stream z_;
  bool zlibReady_ = false;
  uint64_t delivered_ = 0;  // bytes returned by earlier calls
};

}  // namespace

std::unique_ptr<Decoder> NewInflateDecoder(PackedRange* in, inflate_state* isal) {
  return std::unique_ptr<Decoder>(new (std::nothrow) InflateDecoder(in, isal));
}

}  // namespace extraer::zip::detail
