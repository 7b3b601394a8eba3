// Shared pieces of the fuzz harnesses: a byte source that hands out its data
// in pieces of varying size, an in-memory file for the readers that open a
// path, and a drain that reads a stream to its end with varying buffer sizes
// and a cap on the total.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/byte_stream.h"

namespace extraer::fuzz {

// xorshift64*: the piece sizes follow from the input, so every run of a
// crashing input repeats the same reads.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1Dull;
  }
  // Mostly small pieces, now and then a large one, so that both the refill
  // paths and the fast paths of the readers are exercised.
  size_t Piece() {
    uint64_t r = Next();
    switch (r & 3) {
      case 0: return 1 + ((r >> 8) & 7);
      case 1: return 1 + ((r >> 8) & 511);
      default: return 1 + ((r >> 8) & 0xFFFF);
    }
  }

 private:
  uint64_t s_;
};

// Memory bytes delivered in pieces; the end comes together with the last
// bytes on odd seeds and as a separate empty read on even ones.
class PieceStream final : public ByteStream {
 public:
  PieceStream(const uint8_t* data, size_t size, uint64_t seed)
      : data_(data), size_(size), rng_(seed), endApart_((seed & 1) == 0) {}

  ReadResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) std::abort();  // the interface forbids it
    size_t n = std::min({buf.size(), rng_.Piece(), size_ - pos_});
    std::copy_n(data_ + pos_, n, buf.data());
    pos_ += n;
    if (pos_ < size_ || (endApart_ && n > 0)) return ReadResult::More(n);
    ++readsAtEnd_;
    // A reader that keeps asking after it was told of the end is looping.
    if (readsAtEnd_ > (1u << 16)) std::abort();
    return ReadResult::End(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  Rng rng_;
  bool endApart_;
  size_t readsAtEnd_ = 0;
};

// The bytes as a file that the readers open by path like any archive: an
// in-memory file (one per process, rewritten for each input), named by its
// /proc path.
inline std::string MemFileWith(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("fuzz_input", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

// How a drained stream ended.
enum class Drained { kEnd, kError, kCapped };

// Reads the stream to its end, an error or the cap on the bytes. Reads that
// deliver nothing and report more are allowed (the decoder made progress
// inside), but not without bound: that is a loop.
inline Drained Drain(ByteStream& s, Rng& rng, uint64_t* budget) {
  static std::vector<uint8_t> buf(1 << 16);
  size_t emptyRun = 0;
  for (;;) {
    size_t want = std::min<size_t>(buf.size(), 1 + (rng.Next() % buf.size()));
    if ((rng.Next() & 3) == 0) want = 1 + (want & 63);
    ReadResult r = s.Read(std::span<uint8_t>(buf.data(), want));
    if (r.count > want) std::abort();
    if (r.count > *budget) {
      *budget = 0;
      return Drained::kCapped;
    }
    *budget -= r.count;
    if (r.state == ReadState::kEnd) return Drained::kEnd;
    if (r.state == ReadState::kError) {
      if (r.error.Text().empty()) std::abort();  // every failure has a text
      return Drained::kError;
    }
    emptyRun = r.count == 0 ? emptyRun + 1 : 0;
    if (emptyRun > (1u << 20)) std::abort();
  }
}

}  // namespace extraer::fuzz
