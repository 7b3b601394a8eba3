// Runs one entry through a RAR decompressor the way the reader does: Start,
// then Decode in pieces until a status other than kMore, then (with restMax,
// as in a solid archive) DecodeRest.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rar/decode/unpacker.h"
#include "support/memory_stream.h"

namespace extraer::testing {

struct UnpackOutcome {
  rar::detail::UnpackStatus startStatus = rar::detail::UnpackStatus::kOk;
  rar::detail::UnpackStatus status = rar::detail::UnpackStatus::kOk;  // kOk: Decode never stopped
  std::string data;
  rar::detail::UnpackStatus restStatus = rar::detail::UnpackStatus::kOk;  // kOk: DecodeRest not called
  uint64_t restCount = 0;                                                 // bytes DecodeRest put into the window
};

// The packed bytes arrive in inPiece pieces (ending with errorText's failure
// when it is not empty). A bound on the calls catches a decoder that stops
// making progress.
inline UnpackOutcome RunUnpacker(rar::detail::Unpacker& u, const std::string& packed, uint64_t unpackedSize, bool solid,
                                 size_t inPiece, size_t outPiece, uint64_t dict, const std::string& errorText = "",
                                 uint64_t restMax = 0) {
  using rar::detail::UnpackStatus;
  MemoryStream in(packed, inPiece, errorText);
  UnpackOutcome o;
  o.startStatus = u.Start(&in, dict, solid, unpackedSize);
  if (o.startStatus != UnpackStatus::kOk) return o;
  std::vector<uint8_t> buf(outPiece);
  for (int calls = 0; calls < 10'000'000; ++calls) {
    rar::detail::UnpackResult r = u.Decode(buf);
    o.data.append(reinterpret_cast<const char*>(buf.data()), r.count);
    if (r.status != UnpackStatus::kMore) {
      o.status = r.status;
      if (restMax > 0) {
        const rar::detail::UnpackResult rest = u.DecodeRest(restMax);
        o.restStatus = rest.status;
        o.restCount = rest.count;
      }
      return o;
    }
    if (r.count == 0 && calls > 1000) break;
  }
  ADD_FAILURE() << "decoder made no progress";
  return o;
}

}  // namespace extraer::testing
