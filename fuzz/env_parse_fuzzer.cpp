// ParseEnvText on arbitrary bytes. Besides not crashing or hanging: a parse is
// a pure function of the text (expansions see only the file's own earlier
// definitions, never the process environment), failures carry a text, and the
// table's lookup agrees with its entries.
//
// The bounds on held values and on what references copy are lowered to
// 16 MiB and 64 MiB (from 256 MiB and 1 GiB), as the whole-extraction
// harness lowers the derivation budget: an input that runs into them then
// costs a fraction of a second under the sanitizers instead of seconds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "envfile/env_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace extraer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr uint64_t kMaxValueBytes = uint64_t{16} << 20;
  Result<EnvTable> first = detail::ParseEnvTextWithin(text, kMaxValueBytes);
  Result<EnvTable> second = detail::ParseEnvTextWithin(text, kMaxValueBytes);
  if (first.Ok() != second.Ok()) std::abort();
  if (!first.Ok()) {
    if (first.GetError().Text().empty() || first.GetError().Text() != second.GetError().Text()) std::abort();
    return 0;
  }
  if (first.Value().Entries() != second.Value().Entries()) std::abort();
  for (const auto& [name, value] : first.Value().Entries()) {
    const std::string* found = first.Value().Find(name);
    if (found == nullptr || *found != value) std::abort();
  }
  return 0;
}
