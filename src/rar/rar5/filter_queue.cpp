#include "rar/rar5/filter_queue.h"

#include <cstring>
#include <new>

#include "common/work_meter.h"
#include "rar/rar5/format.h"

namespace extraer::rar::detail {

static_assert((1u << rar5::kFilterChannelBits) <= kMaxDeltaChannels);

void Rar5FilterQueue::Reset(uint64_t declaredEnd) {
  blocks_.clear();
  head_ = 0;
  outLeft_ = 0;
  lastEnd_ = 0;
  declaredEnd_ = decodeEnd_ = declaredEnd;
  discarding_ = false;
}

void Rar5FilterQueue::Discard() {
  if (discarding_) return;
  discarding_ = true;
  blocks_.clear();
  head_ = 0;
  outLeft_ = 0;
  deltaOut_ = false;
}

UnpackStatus Rar5FilterQueue::Push(uint64_t start, uint32_t length, unsigned type, unsigned channels) {
  if (head_ == blocks_.size()) {
    blocks_.clear();
    head_ = 0;
  }
  if (blocks_.size() - head_ >= kMaxPending) return UnpackStatus::kCorruptData;
  Rar5Filter f;
  f.start = start;
  f.length = length;
  f.type = static_cast<Rar5FilterType>(type);
  f.channels = static_cast<uint8_t>(channels);
  blocks_.push_back(f);
  return UnpackStatus::kOk;
}

UnpackStatus Rar5FilterQueue::ApplyFront(const Window& window, uint64_t fileStart, uint64_t* flushed) {
  const Rar5Filter f = blocks_[head_++];
  size_t n = f.length;
  work::Filtered(n);
  // The x86 filter may read a little past the block.
  const size_t need = n + kX86FilterSlack;
  const bool delta = f.type == Rar5FilterType::kDelta;
  const size_t at = f.start & window.Mask();
  if (delta && n <= window.Size() - at) {
    // The window keeps the block as stored until the last piece is out:
    // decoding resumes only after it (see Rar5Unpacker::Decode).
    delta_.Begin(window.Data() + at, n, f.channels);
    deltaOut_ = true;
    outLeft_ = n;
    *flushed = f.start + n;
    return UnpackStatus::kOk;
  }
  if (need > bufSize_) {
    // Grows to twice the largest block seen at most (8 MiB), once per size.
    buf_.reset(new (std::nothrow) uint8_t[need]);
    if (!buf_) {
      bufSize_ = 0;
      return UnpackStatus::kNoMemory;
    }
    bufSize_ = need;
  }
  uint8_t* data = buf_.get();
  deltaOut_ = delta;
  if (delta) {
    // A block that wraps around the window's end, made whole first.
    window.CopyOut(data, f.start, n);
    delta_.Begin(data, n, f.channels);
  } else {
    window.CopyOut(data, f.start, n);
    std::memset(data + n, 0, kX86FilterSlack);
    const uint32_t fileOffset = static_cast<uint32_t>(f.start - fileStart);
    if (f.type == Rar5FilterType::kArm) {
      UndoArm(data, n, fileOffset);
    } else {
      UndoX86(data, n, fileOffset, f.type == Rar5FilterType::kE8E9, kX86ImageSize - 1);
    }
  }
  out_ = data;
  outLeft_ = n;
  *flushed = f.start + n;
  return UnpackStatus::kOk;
}

}  // namespace extraer::rar::detail
