// A ByteStream over bytes in memory, delivering in pieces of a given size and
// optionally ending with an error (bytes delivered together with it). With
// skips enabled it passes over bytes without delivering them, as a regular
// file does, and counts what it delivered.
#pragma once

#include <algorithm>
#include <string>

#include "common/byte_stream.h"

namespace extraer::testing {

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string data, size_t piece = 1 << 20, std::string errorText = "")
      : data_(std::move(data)), piece_(piece), errorText_(std::move(errorText)) {}

  ReadResult Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    delivered_ += n;
    if (pos_ < data_.size()) return ReadResult::More(n);
    if (!errorText_.empty()) return ReadResult::Fail(n, Error(errorText_));
    return ReadResult::End(n);
  }

  bool SkipWithoutReading(uint64_t n, uint64_t* passed) override {
    if (!skips_) return false;
    *passed = std::min<uint64_t>(n, data_.size() - pos_);
    pos_ += static_cast<size_t>(*passed);
    return true;
  }

  void EnableSkips() { skips_ = true; }
  size_t Delivered() const { return delivered_; }

 private:
  std::string data_;
  size_t piece_;
  std::string errorText_;
  size_t pos_ = 0;
  size_t delivered_ = 0;
  bool skips_ = false;
};

}  // namespace extraer::testing
