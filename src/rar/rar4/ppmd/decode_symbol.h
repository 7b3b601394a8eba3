// One symbol of a PPMd variant H stream. The model picks the frequencies;
// the range decoder is a template parameter, so that the same code runs with
// the RAR range coder (ppmd.cpp) and, in the tests, with another coder that
// an independent encoder writes.
//
// A RangeDecoder provides:
//   bool Scale(uint32_t scale)                   divides the range into scale
//                                                steps (false: it died)
//   bool Below(uint32_t bound)                   whether the value is below
//                                                bound (bound <= scale), with
//                                                no division
//   bool Value(uint32_t scale, uint32_t* count)  the value, below scale
//                                                (false: no valid one)
//   void Take(uint32_t start, uint32_t size)     consumes that interval
//   bool Bin(uint32_t p)                         a binary decision with the
//                                                probability p / kBinScale of
//                                                true, consumed
//   bool Normalize()                             false when the coder died
#pragma once

#include <cstdint>

#include "rar/rar4/ppmd/model.h"

namespace extraer::rar::detail::ppmd {

// DecodeSymbol's result for data that is not a valid stream: the model is
// marked unusable, so later calls fail too.
inline int InvalidSymbol(Model& m) {
  m.MarkUnusable();
  return -1;
}

// The byte value (0..255), or -1 when the data is not a valid stream (see
// InvalidSymbol).
template <class RangeDecoder>
[[gnu::always_inline]] inline int DecodeSymbol(Model& m, RangeDecoder& rc) {
  const uint32_t mc = m.MinContext();
  if (!m.IsContext(mc)) return InvalidSymbol(m);
  const uint32_t ns = m.NumStats(mc);
  if (ns != 1) {
    uint32_t s = m.Stats(mc);
    // The state array lies inside the block: the loops below and the
    // exclusion of an escape read up to ns states without further checks.
    if (!m.IsContext(s) || ns > 256 || !m.StatesFit(s, ns)) return InvalidSymbol(m);
    // The suffix is what an escape and a model update read first.
    m.Prefetch(m.Suffix(mc));
    uint32_t hi = m.Freq(s);
    // The most probable symbol is the likeliest next one: its successor
    // context and that context's states, the next symbol's first loads,
    // start on their way to the cache while the coder divides.
    m.PrefetchContext(m.Succ(s));
    const uint32_t scale = m.SummFreq(mc);
    if (scale == 0 || !rc.Scale(scale)) return InvalidSymbol(m);
    // The most probable state is hit often: that test needs no division.
    // (A broken model may give it more than the total; the bound keeps the
    // outcome the division would give: a hit below the total, else a failure.)
    if (rc.Below(hi < scale ? hi : scale)) {
      rc.Take(0, hi);
      m.FirstHit(s, scale);
    } else {
      uint32_t count;
      if (!rc.Value(scale, &count)) return InvalidSymbol(m);
      m.FirstMissed();
      uint32_t i = ns - 1;
      for (;;) {
        s += kStateSize;
        const uint32_t f = m.Freq(s);
        hi += f;
        if (hi > count) {
          rc.Take(hi - f, f);
          m.LaterHit(s);
          break;
        }
        if (--i == 0) {
          rc.Take(hi, scale - hi);
          m.FirstEscape();
          break;
        }
      }
    }
  } else {
    // A binary context mostly hits: its successor is fetched while the
    // suffix (which picks the probability) is.
    m.PrefetchContext(m.Succ(Model::OneState(mc)));
    uint16_t* bs = m.BinCell();
    if (rc.Bin(*bs)) {
      m.BinHit(bs);
    } else {
      m.BinEscape(bs);
    }
  }

  while (m.FoundState() == 0) {
    if (!rc.Normalize()) return InvalidSymbol(m);
    if (!m.EscapeToNext()) return InvalidSymbol(m);
    uint32_t scale;
    See2* see = m.EscapeSee(&scale);
    uint32_t ps[256];
    uint32_t total;
    const uint32_t n = m.Unmasked(ps, &total);
    if (n == 0) return InvalidSymbol(m);
    scale += total;
    uint32_t count;
    if (!rc.Scale(scale) || !rc.Value(scale, &count)) return InvalidSymbol(m);
    if (count < total) {
      uint32_t k = 0;
      uint32_t hi = m.Freq(ps[0]);
      while (hi <= count) hi += m.Freq(ps[++k]);  // ends: the sum over all n is total > count
      const uint32_t f = m.Freq(ps[k]);
      rc.Take(hi - f, f);
      m.SecondHit(ps[k], see);
    } else {
      rc.Take(total, scale - total);
      m.SecondEscape(ps, n, see, scale);
    }
  }

  const int symbol = static_cast<int>(m.Sym(m.FoundState()));
  if (!m.Advance()) return InvalidSymbol(m);
  if (!rc.Normalize()) return InvalidSymbol(m);
  return symbol;
}

}  // namespace extraer::rar::detail::ppmd
