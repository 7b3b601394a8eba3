// The RAR reader on arbitrary bytes. The first input byte is a control byte:
// bit 0 selects a non-empty password (so the keyed paths of encrypted
// archives run), the rest seeds the piece sizes of the source and of the
// reads. The archive is the remaining bytes. Every entry is read to its end;
// the total output is capped so that a small input declaring a huge entry
// does not stall the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "rar/rar_reader.h"

namespace {

constexpr uint64_t kOutputCap = uint64_t{4} << 20;
constexpr int kMaxEntries = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace extraer;
  if (size < 1) return 0;
  const uint8_t control = data[0];
  fuzz::PieceStream source(data + 1, size - 1, control >> 1);
  fuzz::Rng rng(control);
  std::string password = (control & 1) ? "fuzz-password" : "";

  auto created = rar::Reader::Create(&source, password);
  if (!created.Ok()) {
    if (created.GetError().Text().empty()) std::abort();
    return 0;
  }
  rar::Reader& reader = *created.Value();
  uint64_t budget = kOutputCap;
  for (int i = 0; i < kMaxEntries; ++i) {
    rar::Entry entry;
    Result<rar::NextResult> next = reader.Next(&entry);
    if (!next.Ok()) {
      if (next.GetError().Text().empty()) std::abort();
      return 0;
    }
    if (next.Value() == rar::NextResult::kEnd) {
      // The end stays the end.
      Result<rar::NextResult> again = reader.Next(&entry);
      if (again.Ok() && again.Value() != rar::NextResult::kEnd) std::abort();
      return 0;
    }
    if (fuzz::Drain(reader.Data(), rng, &budget) == fuzz::Drained::kCapped) return 0;
  }
  return 0;
}
