// A ByteStream over bytes in memory, delivering in pieces of a given size and
// optionally ending with an error (bytes delivered together with it).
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
    if (pos_ < data_.size()) return ReadResult::More(n);
    if (!errorText_.empty()) return ReadResult::Fail(n, Error(errorText_));
    return ReadResult::End(n);
  }

 private:
  std::string data_;
  size_t piece_;
  std::string errorText_;
  size_t pos_ = 0;
};

}  // namespace extraer::testing
