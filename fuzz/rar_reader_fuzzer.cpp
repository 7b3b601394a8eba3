// The RAR reader on arbitrary bytes. The first input byte is a control byte:
// bit 0 selects a non-empty password (so the keyed paths of encrypted
// archives run), bit 1 leaves the header checksums as they are (otherwise
// they are recomputed, so that mutated headers get past their check and
// reach the field parsing), the rest seeds the piece sizes of the source and
// of the reads. The archive is the remaining bytes. Every entry is read to
// its end; the total output is capped so that a small input declaring a huge
// entry does not stall the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "fuzz/fuzz_util.h"
#include "rar/crypto/key_cache.h"
#include "rar/rar_reader.h"

namespace {

constexpr uint64_t kOutputCap = uint64_t{4} << 20;
constexpr int kMaxEntries = 1 << 16;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// A RAR 5.0 variable-length integer at p (at most end); 0 on failure.
size_t Vint(const uint8_t* p, const uint8_t* end, uint64_t* v) {
  *v = 0;
  for (size_t i = 0; i < 10 && p + i < end; ++i) {
    *v |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
    if (!(p[i] & 0x80)) return i + 1;
  }
  return 0;
}

// Walks the blocks behind the first marker and writes every header's
// checksum as the format computes it. Encrypted headers are left alone.
void FixChecksums(std::vector<uint8_t>& a) {
  // Nothing shorter holds a marker; an empty vector's data() may be null.
  if (a.size() < 8) return;
  static const uint8_t k4[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
  static const uint8_t k5[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
  uint8_t* const begin = a.data();
  uint8_t* const end = begin + a.size();
  for (uint8_t* m = begin; m + 8 <= end; ++m) {
    if (std::memcmp(m, k5, 8) == 0) {
      uint8_t* p = m + 8;
      while (p + 5 <= end) {
        uint64_t size = 0, type = 0, flags = 0, extra = 0, data = 0;
        size_t n = Vint(p + 4, end, &size);
        if (n == 0 || size > static_cast<uint64_t>(end - (p + 4 + n))) return;
        uint8_t* body = p + 4 + n;
        uint8_t* next = body + size;
        uint32_t crc = extraer::Crc32(0, p + 4, n + size);
        std::memcpy(p, &crc, 4);  // little-endian host
        size_t k = Vint(body, next, &type);
        size_t f = k ? Vint(body + k, next, &flags) : 0;
        if (f == 0) return;
        const uint8_t* q = body + k + f;
        if (flags & 1) q += Vint(q, next, &extra);
        if (flags & 2) Vint(q, next, &data);
        if (type == 4) return;  // headers after this one are encrypted
        if (data > static_cast<uint64_t>(end - next)) return;
        p = next + data;
      }
      return;
    }
    if (std::memcmp(m, k4, 7) == 0) {
      uint8_t* p = m + 7;
      while (p + 7 <= end) {
        const uint8_t type = p[2];
        const uint16_t flags = static_cast<uint16_t>(p[3] | p[4] << 8);
        const size_t headSize = static_cast<size_t>(p[5] | p[6] << 8);
        if (headSize < 7 || headSize > static_cast<size_t>(end - p)) return;
        uint32_t crc = extraer::Crc32(0, p + 2, headSize - 2);
        p[0] = static_cast<uint8_t>(crc);
        p[1] = static_cast<uint8_t>(crc >> 8);
        uint64_t data = 0;
        const bool fileLayout = type == 0x74 || type == 0x7A;
        if (((flags & 0x8000) || fileLayout) && headSize >= 11) data = Le32(p + 7);
        if (fileLayout && (flags & 0x0100) && headSize >= 40) data |= static_cast<uint64_t>(Le32(p + 32)) << 32;
        if (type == 0x73 && (flags & 0x0080)) return;  // encrypted headers follow
        if (data > static_cast<uint64_t>(end - p) - headSize) return;
        p += headSize + data;
      }
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace extraer;
  if (size < 1) return 0;
  const uint8_t control = data[0];
  std::vector<uint8_t> archive(data + 1, data + size);
  if (!(control & 2)) FixChecksums(archive);
  fuzz::PieceStream source(archive.data(), archive.size(), control >> 2);
  fuzz::Rng rng(control);
  std::string password = (control & 1) ? "fuzz-password" : "";
  // Each input is a run of its own, so that what earlier inputs derived
  // changes nothing here.
  rar::detail::ResetDerivationAllowanceForTesting();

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
