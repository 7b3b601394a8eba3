// Buffered forward-only reader over the archive's byte stream: exact reads
// for headers, bulk reads for data areas, skips. Nothing is ever read twice
// or sought backwards; a skip past the buffer moves the source's position
// when the source can (a regular file), and reads through it otherwise.
#pragma once

#include <cstdint>
#include <memory>

#include "common/byte_stream.h"
#include "common/error.h"

namespace extraer::rar::detail {

enum class Io { kOk, kEof, kError };

class ForwardInput {
 public:
  static constexpr size_t kCapacity = size_t{1} << 17;

  // Null when the reader or its buffer cannot be allocated.
  static std::unique_ptr<ForwardInput> Create(ByteStream* src);

  // Exactly n bytes into dst; kEof when the stream ends first (*got tells how
  // many were read), kError when the stream fails (see GetError).
  Io ReadExact(uint8_t* dst, size_t n, size_t* got = nullptr);
  // Between 1 and n bytes (n > 0); kEof with 0 bytes at the end.
  Io ReadSome(uint8_t* dst, size_t n, size_t* got);
  // Discards n bytes; kEof when the stream ends first (then, as with a read
  // that meets the end, the stream stays at its end).
  Io Skip(uint64_t n);
  // Makes up to n (<= kCapacity) bytes readable at PeekData(); returns how
  // many are buffered (fewer only at the end or on error).
  size_t Peek(size_t n, Io* io);
  const uint8_t* PeekData() const { return buf_.get() + pos_; }
  void Drop(size_t n) {
    pos_ += n;
    offset_ += n;
  }

  uint64_t Offset() const { return offset_; }
  // Bytes taken from the source so far: Offset() less what skips passed over
  // by moving the source's position (a hole in a sparse file reads nothing).
  uint64_t BytesRead() const { return offset_ - passedUnread_; }
  const Error& GetError() const { return error_; }

 private:
  ForwardInput(ByteStream* src, std::unique_ptr<uint8_t[]> buf) : src_(src), buf_(std::move(buf)) {}

  Io FillSome();  // reads more into the buffer's free space
  Io ReadSource(uint8_t* dst, size_t n, size_t* got);

  ByteStream* src_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t offset_ = 0;
  uint64_t passedUnread_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  Error error_;
};

}  // namespace extraer::rar::detail
