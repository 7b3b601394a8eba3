// PPMd variant H model with the range decoder of the RAR 1.5-4.x format, as
// the RAR 4 decoder uses it for its PPMd blocks. The block header (flags
// byte, memory size, escape character) is parsed by the caller; this class
// owns the model memory and the range decoder state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rar/decode/input_buffer.h"

namespace extraer::rar::detail {

class PpmdH {
 public:
  PpmdH();
  ~PpmdH();
  PpmdH(const PpmdH&) = delete;
  PpmdH& operator=(const PpmdH&) = delete;

  // Restarts the model with memoryBytes of model memory (the block header's
  // size, (MaxMB + 1) MiB) and maxOrder (2..255 after the header's mapping).
  // The memory is mapped anew only when the model outgrows the block held.
  // Returns false when it cannot be allocated.
  bool Restart(size_t memoryBytes, int maxOrder);

  // Starts the range decoder on the input (reads its first bytes). Called for
  // every PPMd block header, after Restart when the header restarts the model.
  // False when the decoder's state cannot be allocated.
  bool StartDecoder(InputBuffer& in);

  // Whether a model exists (a block without the restart flag needs one).
  bool HasModel() const;

  // Decodes one byte value (0..255), or -1 when the data is not a valid PPMd
  // stream (the caller reports corrupt data).
  int DecodeChar(InputBuffer& in);

  // What DecodeRun did: the bytes it stored, and why it stopped.
  enum class RunStop : uint8_t {
    kFull,      // n bytes stored
    kStopByte,  // the next byte was stopByte: consumed, not stored
    kBad,       // DecodeChar would have returned -1
    kOverrun,   // a byte was decoded (not stored) past overrunLimit zeros
  };
  struct Run {
    size_t count;
    RunStop stop;
  };
  // DecodeChar for the bytes of a run, stored at out[0..n): the same
  // symbols, with the coder's state kept in registers across them and the
  // call paid once per run.
  Run DecodeRun(InputBuffer& in, uint8_t* out, size_t n, int stopByte, uint64_t overrunLimit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace extraer::rar::detail
