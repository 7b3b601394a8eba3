/*
 * Encodes bytes with a range coder steered by the PPMd model. For each byte, Encode asks the model
 * for frequencies, narrows the interval held in low_ and range_, and tells the model which symbol
 * or escape was coded, so that the model changes just as it does on the decoding side. Normalize
 * moves settled bytes to out_. Start must succeed before the first Encode, and Finish ends the
 * coded bytes but keeps the model.
 */
#include "support/ppmd_h_encoder.h"

#include <cstdlib>

namespace extraer::testing {

namespace ppmd = rar::detail::ppmd;

namespace {
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBot = 1u << 15;
}  // namespace

bool PpmdHEncoder::Start(size_t memoryBytes, int maxOrder) {
  out_.clear();
  restarts_ = 0;
  low_ = 0;
  range_ = 0xFFFFFFFFu;
  return model_.Allocate(memoryBytes) && model_.Start(maxOrder);
}

void PpmdHEncoder::Normalize() {
  for (;;) {
    // The top byte is settled once both ends of the interval share it. If they differ while the
    // range is below kBot, the range is cut to end at the next multiple of kBot, so no carry can
    // reach bytes already written: low_ 0x00FFFFF0 with range 0x100 is cut to 0x10.
    if ((low_ ^ (low_ + range_)) >= kTop) {
      if (range_ >= kBot) return;
      range_ = (0u - low_) & (kBot - 1);
    }
    out_.push_back(static_cast<uint8_t>(low_ >> 24));
    range_ <<= 8;
    low_ <<= 8;
  }
}

void PpmdHEncoder::EncodeRange(uint32_t lowCount, uint32_t highCount, uint32_t scale) {
  // The division comes first and drops the remainder; low_ must advance by the reduced range, as
  // the decoder computes it.
  range_ /= scale;
  low_ += lowCount * range_;
  range_ *= highCount - lowCount;
  Normalize();
}

void PpmdHEncoder::EncodeBin(uint32_t lowCount, uint32_t highCount) {
  range_ >>= ppmd::kTotBits;
  low_ += lowCount * range_;
  range_ *= highCount - lowCount;
  Normalize();
}

void PpmdHEncoder::Flush() {
  // Four bytes send the whole 32-bit low_.
  for (int i = 0; i < 4; ++i) {
    out_.push_back(static_cast<uint8_t>(low_ >> 24));
    low_ <<= 8;
  }
}

std::vector<uint8_t> PpmdHEncoder::Finish() {
  Flush();
  low_ = 0;
  range_ = 0xFFFFFFFFu;
  std::vector<uint8_t> out = std::move(out_);
  out_.clear();
  return out;
}

void PpmdHEncoder::Encode(uint8_t symbol) {
  ppmd::Model& m = model_;
  const uint32_t mc = m.MinContext();
  const uint32_t ns = m.NumStats(mc);
  if (ns != 1) {
    uint32_t s = m.Stats(mc);
    const uint32_t scale = m.SummFreq(mc);
    uint32_t hi = m.Freq(s);
    if (m.Sym(s) == symbol) {
      EncodeRange(0, hi, scale);
      m.FirstHit(s, scale);
    } else {
      m.FirstMissed();
      bool found = false;
      // hi sums the frequencies passed so far, so it is where the next symbol's interval starts.
      // Whatever remains up to scale is the escape.
      for (uint32_t i = 1; i < ns; ++i) {
        s += ppmd::kStateSize;
        const uint32_t f = m.Freq(s);
        if (m.Sym(s) == symbol) {
          EncodeRange(hi, hi + f, scale);
          m.LaterHit(s);
          found = true;
          break;
        }
        hi += f;
      }
      if (!found) {
        EncodeRange(hi, scale, scale);
        m.FirstEscape();
      }
    }
  } else {
    uint16_t* bs = m.BinCell();
    // A context with one symbol has two outcomes: a hit takes [0, p) and the escape [p,
    // kBinScale). The interval is coded before the model adapts the cell.
    const uint32_t p = *bs;
    if (m.Sym(ppmd::Model::OneState(mc)) == symbol) {
      EncodeBin(0, p);
      m.BinHit(bs);
    } else {
      EncodeBin(p, ppmd::kBinScale);
      m.BinEscape(bs);
    }
  }
  // Each escape moves to another context and codes among symbols not yet ruled out, until one
  // matches.
  while (m.FoundState() == 0) {
    // The order-0 context holds every byte value, so a symbol is always found
    // before the chain runs out.
    if (!m.EscapeToNext()) std::abort();
    uint32_t scale;
    ppmd::See2* see = m.EscapeSee(&scale);
    uint32_t ps[256];
    uint32_t total;
    const uint32_t n = m.Unmasked(ps, &total);
    if (n == 0) std::abort();
    // The escape's share is added to the symbols' total. With frequencies 3 and 2 and a share of
    // 4, the second symbol gets [3, 5) of 9 and the escape [5, 9).
    scale += total;
    uint32_t cum = 0;
    uint32_t k = 0;
    for (; k < n; ++k) {
      if (m.Sym(ps[k]) == symbol) break;
      cum += m.Freq(ps[k]);
    }
    if (k < n) {
      EncodeRange(cum, cum + m.Freq(ps[k]), scale);
      m.SecondHit(ps[k], see);
    } else {
      EncodeRange(total, scale, scale);
      m.SecondEscape(ps, n, see, scale);
    }
  }
  // The history only grows, except when the model restarts.
  const uint32_t textBefore = m.TextEnd();
  if (!m.Advance()) std::abort();
  if (m.TextEnd() < textBefore) ++restarts_;
}

}  // namespace extraer::testing
