#include "rar/reader/forward_input.h"

#include <cstring>
#include <new>

namespace extraer::rar::detail {

// Below this many bytes past the buffer, a skip reads: the one read that
// passes over them also brings in what follows, where a move of the
// position would cost its own calls and then the same read.
constexpr uint64_t kMinSeek = ForwardInput::kCapacity;
// Reads at least this large go around the buffer once it is empty: above
// the writer's 32 KiB pieces of a stored entry (those keep going through
// the buffer, a system call per 128 KiB), below a decoder's refill.
constexpr size_t kBypass = ForwardInput::kCapacity * 3 / 8;

std::unique_ptr<ForwardInput> ForwardInput::Create(ByteStream* src) {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCapacity]);
  if (!buf) return nullptr;
  return std::unique_ptr<ForwardInput>(new (std::nothrow) ForwardInput(src, std::move(buf)));
}

// One read from the source, retried while it delivers nothing but more.
Io ForwardInput::ReadSource(uint8_t* dst, size_t n, size_t* got) {
  for (;;) {
    ReadResult r = src_->Read(std::span<uint8_t>(dst, n));
    *got = r.count;
    if (r.state == ReadState::kError) {
      failed_ = true;
      error_ = std::move(r.error);
      return r.count > 0 ? Io::kOk : Io::kError;
    }
    if (r.state == ReadState::kEnd) {
      ended_ = true;
      return r.count > 0 ? Io::kOk : Io::kEof;
    }
    if (r.count > 0) return Io::kOk;
  }
}

Io ForwardInput::FillSome() {
  if (failed_) return Io::kError;
  if (ended_) return Io::kEof;
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (end_ == kCapacity) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  size_t got = 0;
  Io io = ReadSource(buf_.get() + end_, kCapacity - end_, &got);
  end_ += got;
  return io;
}

Io ForwardInput::ReadSome(uint8_t* dst, size_t n, size_t* got) {
  *got = 0;
  if (pos_ == end_) {
    // Large reads bypass the buffer. A decoder's input buffer asks for a
    // little less than its size (it keeps the unread tail), so the bar sits
    // well below that: its reads go straight from the file into it, with no
    // copy through this buffer.
    if (n >= kBypass && !ended_ && !failed_) {
      Io io = ReadSource(dst, n, got);
      offset_ += *got;
      return io;
    }
    Io io = FillSome();
    if (pos_ == end_) return io;
  }
  size_t take = end_ - pos_ < n ? end_ - pos_ : n;
  std::memcpy(dst, buf_.get() + pos_, take);
  pos_ += take;
  offset_ += take;
  *got = take;
  return Io::kOk;
}

Io ForwardInput::ReadExact(uint8_t* dst, size_t n, size_t* got) {
  size_t done = 0;
  while (done < n) {
    size_t chunk = 0;
    Io io = ReadSome(dst + done, n - done, &chunk);
    done += chunk;
    if (io != Io::kOk) {
      if (got) *got = done;
      return io;
    }
  }
  if (got) *got = done;
  return Io::kOk;
}

Io ForwardInput::Skip(uint64_t n) {
  const size_t buffered = end_ - pos_;
  if (n > buffered && n - buffered >= kMinSeek && !ended_ && !failed_) {
    uint64_t passed = 0;
    if (src_->SkipWithoutReading(n - buffered, &passed)) {
      pos_ = end_ = 0;
      offset_ += buffered + passed;
      passedUnread_ += passed;
      if (passed == n - buffered) return Io::kOk;
      // Short: the source is at its end, as a read through it would have
      // found, and the same end-of-input failure follows.
      ended_ = true;
      return Io::kEof;
    }
  }
  while (n > 0) {
    if (pos_ == end_) {
      Io io = FillSome();
      if (pos_ == end_) return io;
    }
    size_t avail = end_ - pos_;
    size_t take = n < avail ? static_cast<size_t>(n) : avail;
    pos_ += take;
    offset_ += take;
    n -= take;
  }
  return Io::kOk;
}

size_t ForwardInput::Peek(size_t n, Io* io) {
  *io = Io::kOk;
  if (n > kCapacity) n = kCapacity;
  if (end_ - pos_ < n && pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ - pos_ < n) {
    Io r = FillSome();
    if (r != Io::kOk) {
      *io = r;
      break;
    }
  }
  return end_ - pos_ < n ? end_ - pos_ : n;
}

}  // namespace extraer::rar::detail
