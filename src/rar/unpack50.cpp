// Placeholder until the decoder lands: every compressed entry fails cleanly.
#include "rar/unpack.h"

namespace extraer::rar::detail {
namespace {
class Unpacker50 final : public Unpacker {
 public:
  UnpackStatus Start(ByteStream*, uint64_t, bool, uint64_t) override { return UnpackStatus::kCorruptData; }
  UnpackResult Decode(std::span<uint8_t>) override { return {0, UnpackStatus::kCorruptData}; }
};
}  // namespace
std::unique_ptr<Unpacker> NewUnpacker50() { return std::make_unique<Unpacker50>(); }
}  // namespace extraer::rar::detail
