// The ZIP reader on arbitrary bytes, through an in-memory file (memfd) that
// the reader opens by its /proc path like any archive. The first byte seeds
// the read sizes; the archive is the rest. Every entry is opened and read to
// its end, the total output capped.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "zip/zip_reader.h"

namespace {

constexpr uint64_t kOutputCap = uint64_t{4} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace extraer;
  if (size < 1) return 0;
  fuzz::Rng rng(data[0]);
  const std::string path = fuzz::MemFileWith(data + 1, size - 1);

  auto opened = zip::Archive::Open(path);
  if (!opened.Ok()) {
    if (opened.GetError().Text().empty()) std::abort();
    return 0;
  }
  zip::Archive& archive = *opened.Value();
  uint64_t budget = kOutputCap;
  for (;;) {
    auto next = archive.NextEntry();
    if (!next.Ok()) std::abort();  // the file cannot change: Open saw these headers whole
    if (next.Value() == nullptr) return 0;
    const zip::Entry& entry = *next.Value();
    if (entry.isDir) continue;  // the extractor never reads a directory's data
    auto stream = archive.OpenEntry(entry);
    if (!stream.Ok()) {
      if (stream.GetError().Text().empty()) std::abort();
      return 0;  // the extractor stops at the first failure too
    }
    fuzz::Drained d = fuzz::Drain(*stream.Value(), rng, &budget);
    if (d != fuzz::Drained::kEnd) return 0;
  }
}
