// PPMd variant H encoder matching the RAR 1.5-4.x flavour of the range coder,
// for round-trip tests of the decoder. It drives the library's model through
// the same steps as the decoder, so it checks the coding (intervals, escapes,
// exclusion, normalisation) and exercises the model on any data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rar/rar4/ppmd/model.h"

namespace extraer::testing {

class PpmdHEncoder {
 public:
  // Fresh model and coder; false when the model cannot be set up.
  bool Start(size_t memoryBytes, int maxOrder);
  void Encode(uint8_t symbol);
  void Encode(std::span<const uint8_t> data) {
    for (uint8_t b : data) Encode(b);
  }
  // Flushes the coder and returns the bytes produced since Start or the last
  // Finish. Encoding may go on with the same model and a fresh coder, as a
  // block without the model reset does.
  std::vector<uint8_t> Finish();
  // How often the model ran out of memory and started afresh.
  int Restarts() const { return restarts_; }

 private:
  void EncodeRange(uint32_t lowCount, uint32_t highCount, uint32_t scale);
  void EncodeBin(uint32_t lowCount, uint32_t highCount);
  void Normalize();
  void Flush();

  rar::detail::ppmd::Model model_;
  uint32_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  std::vector<uint8_t> out_;
  int restarts_ = 0;
};

}  // namespace extraer::testing
