// The RAR decompressors below the container: headers carry CRCs, so most
// mutations of a whole archive die at the header check and never reach the
// Huffman tables, the LZ loop, the filters or PPMd. Here the input is the
// packed stream itself.
//
// Byte 0: bit 0 picks the decoder (0: RAR 5.0, 1: RAR 1.5-4.x), bits 1-3 the
// dictionary (64 KiB << n), bit 4 a second, solid entry after the first,
// bit 5 an unknown unpacked size. Byte 1: where the packed bytes are split
// between the two entries. Bytes 2-3: the declared unpacked size in KiB. Byte
// 4 seeds the piece sizes. The packed data follows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "rar/decode/unpacker.h"

namespace {

using namespace extraer;
using rar::detail::UnpackStatus;

constexpr uint64_t kOutputCap = uint64_t{1} << 20;

// Runs one entry to its end, and with discardRest what its stream codes
// past that, as the reader does before a solid entry; false when the
// decoder failed (the next solid entry would not be started then).
bool RunEntry(rar::detail::Unpacker& u, const uint8_t* p, size_t n, uint64_t dict, bool solid, uint64_t unpacked,
              bool discardRest, fuzz::Rng& rng, uint64_t* budget) {
  fuzz::PieceStream packed(p, n, rng.Next());
  UnpackStatus s = u.Start(&packed, dict, solid, unpacked);
  if (s != UnpackStatus::kOk) return false;
  static std::vector<uint8_t> out(1 << 16);
  uint64_t produced = 0;
  size_t emptyRun = 0;
  for (;;) {
    size_t want = 1 + rng.Next() % out.size();
    if ((rng.Next() & 3) == 0) want = 1 + (want & 31);
    rar::detail::UnpackResult r = u.Decode(std::span<uint8_t>(out.data(), want));
    if (r.count > want) std::abort();
    produced += r.count;
    if (unpacked != rar::detail::kUnknownSize && produced > unpacked) std::abort();
    if (r.count > *budget) return false;
    *budget -= r.count;
    if (r.status == UnpackStatus::kEnd) {
      // A flaw in the rest is kept for the next Start.
      if (discardRest) (void)u.DiscardRest();
      return true;
    }
    if (r.status != UnpackStatus::kMore) return false;
    emptyRun = r.count == 0 ? emptyRun + 1 : 0;
    if (emptyRun > (1u << 20)) std::abort();  // no progress: a loop
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t control = data[0];
  std::unique_ptr<rar::detail::Unpacker> u =
      (control & 1) ? rar::detail::NewRar4Unpacker() : rar::detail::NewRar5Unpacker();
  const uint64_t dict = uint64_t{0x10000} << ((control >> 1) & 7);
  const bool twoEntries = control & 0x10;
  const uint64_t unpacked =
      (control & 0x20) ? rar::detail::kUnknownSize : (uint64_t{data[2]} | uint64_t{data[3]} << 8) << 10;
  fuzz::Rng rng(data[4]);
  const uint8_t* packed = data + 5;
  const size_t n = size - 5;
  const size_t first = twoEntries ? n * data[1] / 256 : n;
  uint64_t budget = kOutputCap;
  if (RunEntry(*u, packed, first, dict, false, unpacked, twoEntries, rng, &budget) && twoEntries) {
    RunEntry(*u, packed + first, n - first, dict, true, unpacked, false, rng, &budget);
  }
  return 0;
}
