// The one read interface between readers and the entry writer. Virtual per
// chunk, never per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace extraer {

enum class ReadState { kMore, kEnd, kError };

// Bytes may come together with the end or with an error; the caller uses the
// bytes before looking at the state.
struct ReadResult {
  size_t count = 0;
  ReadState state = ReadState::kMore;
  Error error;  // set when state == kError

  static ReadResult More(size_t n) { return {n, ReadState::kMore, {}}; }
  static ReadResult End(size_t n) { return {n, ReadState::kEnd, {}}; }
  static ReadResult Fail(size_t n, Error e) { return {n, ReadState::kError, std::move(e)}; }
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // REQUIRES: !buf.empty(). A kMore result may deliver 0 bytes only when the
  // stream made progress internally; callers loop.
  virtual ReadResult Read(std::span<uint8_t> buf) = 0;

  // Moves past up to n bytes without reading them, when the stream can (a
  // regular file moves its position: passing over a huge data area then
  // costs nothing). Returns false, having done nothing, when it cannot; the
  // caller then reads the bytes instead. Otherwise *passed is n, or fewer
  // when the stream ends first, and the stream is then at its end.
  virtual bool SkipWithoutReading(uint64_t n, uint64_t* passed) {
    (void)n;
    (void)passed;
    return false;
  }
};

}  // namespace extraer
