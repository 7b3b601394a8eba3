#include "rar/rar4/ppmd/ppmd.h"

#include <new>

#include "rar/rar4/ppmd/decode_symbol.h"
#include "rar/rar4/ppmd/model.h"

namespace extraer::rar::detail {

namespace {
// Range coder of the format: carry-less, 32-bit low/range, renormalised byte
// by byte while the top byte is settled, with the range forced up to the
// bottom limit when it gets too small.
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBot = 1u << 15;

// The state lives in locals of DecodeChar while a symbol is decoded.
struct RangeDecoder {
  uint32_t low;
  uint32_t code;
  uint32_t range;
  InputBuffer& in;

  bool Scale(uint32_t scale) {
    range /= scale;
    return range != 0;
  }
  // range * bound <= the range before Scale: no overflow.
  bool Below(uint32_t bound) const { return code - low < range * bound; }
  bool Value(uint32_t scale, uint32_t* count) const {
    *count = (code - low) / range;
    return *count < scale;
  }
  void Take(uint32_t start, uint32_t size) {
    low += range * start;
    range *= size;
  }
  bool Bin(uint32_t p) {
    // The range is at least kBot after normalising, so the shifted range is
    // at least 2, and times p (below kBinScale) it stays below 2^32: the
    // comparison below is (code - low) / range < p without the division.
    range >>= ppmd::kTotBits;
    const uint32_t bound = range * p;
    if (code - low < bound) {
      range = bound;
      return true;
    }
    low += bound;
    range *= ppmd::kBinScale - p;
    return false;
  }
  // Settles the top byte / lifts a too small range; false when the range died
  // (only a broken stream gets there, and it would never recover).
  //
  // A dead range is looked for only where a byte is shifted in: a range of
  // at least kBot returns at once, a lifted range is never 0 (the top byte
  // differs, so low + range crosses a multiple of 2^24 and low is no
  // multiple of kBot), and a range below kTop shifted by 8 stays non-zero.
  [[gnu::always_inline]] bool Normalize() {
    for (;;) {
      if ((low ^ (low + range)) >= kTop) {
        if (range >= kBot) return true;
        range = (0u - low) & (kBot - 1);
      } else if (range == 0) [[unlikely]] {
        return false;
      }
      code = (code << 8) | in.GetByte();
      range <<= 8;
      low <<= 8;
    }
  }
};

}  // namespace

struct PpmdH::Impl {
  ppmd::Model model;
  uint32_t low = 0;
  uint32_t code = 0;
  uint32_t range = 0;
  bool decoderStarted = false;
};

// The model's tables (some 35 KB) are made on the first PPMd block: most
// RAR 4 archives have none.
PpmdH::PpmdH() = default;
PpmdH::~PpmdH() = default;

bool PpmdH::Restart(size_t memoryBytes, int maxOrder) {
  if (!impl_) impl_.reset(new (std::nothrow) Impl);
  if (!impl_) return false;
  ppmd::Model& m = impl_->model;
  if (!m.Allocate(memoryBytes)) {
    m.MarkUnusable();
    return false;
  }
  return m.Start(maxOrder);
}

bool PpmdH::StartDecoder(InputBuffer& in) {
  if (!impl_) impl_.reset(new (std::nothrow) Impl);  // no model: DecodeChar fails
  if (!impl_) return false;
  Impl& d = *impl_;
  d.low = 0;
  d.code = 0;
  d.range = 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) d.code = (d.code << 8) | in.GetByte();
  d.decoderStarted = true;
  return true;
}

bool PpmdH::HasModel() const { return impl_ && impl_->model.Ready(); }

int PpmdH::DecodeChar(InputBuffer& in) {
  if (!impl_) return -1;
  Impl& d = *impl_;
  if (!d.model.Ready() || !d.decoderStarted) return -1;
  RangeDecoder rc{d.low, d.code, d.range, in};
  const int symbol = ppmd::DecodeSymbol(d.model, rc);
  if (symbol >= 0) {
    d.low = rc.low;
    d.code = rc.code;
    d.range = rc.range;
  }
  return symbol;
}

PpmdH::Run PpmdH::DecodeRun(InputBuffer& in, uint8_t* out, size_t n, int stopByte, uint64_t overrunLimit) {
  if (!impl_) return Run{0, RunStop::kBad};
  Impl& d = *impl_;
  if (!d.model.Ready() || !d.decoderStarted) return Run{0, RunStop::kBad};
  RangeDecoder rc{d.low, d.code, d.range, in};
  Run r{0, RunStop::kFull};
  for (; r.count < n; ++r.count) {
    const int symbol = ppmd::DecodeSymbol(d.model, rc);
    if (symbol < 0) return Run{r.count, RunStop::kBad};  // the model is unusable now
    if (in.Overrun() > overrunLimit) [[unlikely]] {
      r.stop = RunStop::kOverrun;
      break;
    }
    if (symbol == stopByte) {
      r.stop = RunStop::kStopByte;
      break;
    }
    out[r.count] = static_cast<uint8_t>(symbol);
  }
  d.low = rc.low;
  d.code = rc.code;
  d.range = rc.range;
  return r;
}

}  // namespace extraer::rar::detail
