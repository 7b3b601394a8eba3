#include "rar/rar4/ppmd/ppmd.h"

#include "rar/rar4/ppmd/model.h"

namespace extraer::rar::detail {

namespace {
// Range coder of the format: carry-less, 32-bit low/range, renormalised byte
// by byte while the top byte is settled, with the range forced up to the
// bottom limit when it gets too small.
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBot = 1u << 15;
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
  if (!impl_) impl_.reset(new Impl);
  ppmd::Model& m = impl_->model;
  if (!m.Allocate(memoryBytes)) {
    m.ready_ = false;
    return false;
  }
  return m.Start(maxOrder);
}

void PpmdH::StartDecoder(InputBuffer& in) {
  if (!impl_) impl_.reset(new Impl);  // no model: DecodeChar fails
  Impl& d = *impl_;
  d.low = 0;
  d.code = 0;
  d.range = 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) d.code = (d.code << 8) | in.GetByte();
  d.decoderStarted = true;
}

bool PpmdH::HasModel() const { return impl_ && impl_->model.Ready(); }

int PpmdH::DecodeChar(InputBuffer& in) {
  if (!impl_) return -1;
  Impl& d = *impl_;
  ppmd::Model& m = d.model;
  if (!m.ready_ || !d.decoderStarted) return -1;
  uint32_t low = d.low;
  uint32_t code = d.code;
  uint32_t range = d.range;

  // Settles the top byte / lifts a too small range; false when the range died
  // (only a broken stream gets there, and it would never recover).
  auto normalize = [&]() -> bool {
    if (range == 0) return false;
    for (;;) {
      if ((low ^ (low + range)) >= kTop) {
        if (range >= kBot) return true;
        range = (0u - low) & (kBot - 1);
      }
      code = (code << 8) | in.GetByte();
      range <<= 8;
      low <<= 8;
    }
  };
  auto fail = [&]() {
    // A model that went wrong stays wrong: later calls fail too.
    m.ready_ = false;
    return -1;
  };

  const uint32_t mc = m.minContext_;
  if (!m.IsContext(mc)) return fail();
  const uint32_t ns = m.NumStats(mc);
  if (ns != 1) {
    uint32_t s = m.Stats(mc);
    // The state array lies inside the block: the loops below and the
    // exclusion of an escape read up to ns states without further checks.
    if (!m.IsContext(s) || ns > 256 || s + ns * ppmd::kStateSize > m.alloc_.heapEnd) return fail();
    const uint32_t scale = m.SummFreq(mc);
    if (scale == 0) return fail();
    range /= scale;
    if (range == 0) return fail();
    const uint32_t count = (code - low) / range;
    if (count >= scale) return fail();
    uint32_t hi = m.Freq(s);
    if (count < hi) {
      range *= hi;
      m.FirstHit(s, scale);
    } else {
      m.prevSuccess_ = 0;
      uint32_t i = ns - 1;
      for (;;) {
        s += ppmd::kStateSize;
        uint32_t f = m.Freq(s);
        hi += f;
        if (hi > count) {
          low += range * (hi - f);
          range *= f;
          m.LaterHit(s);
          break;
        }
        if (--i == 0) {
          low += range * hi;
          range *= scale - hi;
          m.FirstEscape();
          break;
        }
      }
    }
  } else {
    uint16_t* bs = m.BinCell();
    const uint32_t p = *bs;
    // The range is at least kBot after normalising, so the shifted range is
    // at least 2, and times p (below kBinScale) it stays below 2^32: the
    // comparison below is (code - low) / range < p without the division.
    range >>= ppmd::kTotBits;
    const uint32_t bound = range * p;
    if (code - low < bound) {
      range = bound;
      m.BinHit(bs);
    } else {
      low += bound;
      range *= ppmd::kBinScale - p;
      m.BinEscape(bs);
    }
  }

  while (m.foundState_ == 0) {
    if (!normalize()) return fail();
    if (!m.EscapeToNext()) return fail();
    uint32_t scale;
    ppmd::See2* see = m.EscapeSee(&scale);
    uint32_t ps[256];
    uint32_t total;
    uint32_t n = m.Unmasked(ps, &total);
    if (n == 0) return fail();
    scale += total;
    range /= scale;
    if (range == 0) return fail();
    const uint32_t count = (code - low) / range;
    if (count >= scale) return fail();
    if (count < total) {
      uint32_t k = 0;
      uint32_t hi = m.Freq(ps[0]);
      while (hi <= count) hi += m.Freq(ps[++k]);  // ends: the sum over all n is total > count
      const uint32_t f = m.Freq(ps[k]);
      low += range * (hi - f);
      range *= f;
      m.SecondHit(ps[k], see);
    } else {
      low += range * total;
      range *= scale - total;
      m.SecondEscape(ps, n, see, scale);
    }
  }

  const int symbol = static_cast<int>(m.Sym(m.foundState_));
  if (!m.Advance()) return fail();
  if (!normalize()) return fail();
  d.low = low;
  d.code = code;
  d.range = range;
  return symbol;
}

}  // namespace extraer::rar::detail
