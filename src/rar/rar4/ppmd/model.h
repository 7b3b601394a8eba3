// The PPMd variant H model (statistics, escapes, inheritance, update and
// restart), without the arithmetic coder. The decoder (ppmd.cpp) and the
// test encoder drive it through the same steps, so both stay in lockstep:
// each step takes the coder's decision and updates the model exactly as the
// format requires.
//
// Memory layout inside the suballocator's block (offsets, little endian):
//   state   (6 bytes):  symbol u8, freq u8, successor u32
//   context (12 bytes): numStats u16, summFreq u16, stats u32, suffix u32;
//                       a context with one symbol keeps that state in place of
//                       summFreq/stats (bytes 2..7), the "one state".
// A successor at or below pText points into the text area (history bytes of a
// context not created yet); above it, it is a context.
#pragma once

#include <cstdint>
#include <cstring>

#include "rar/rar4/ppmd/sub_alloc.h"

namespace extraer::rar::detail::ppmd {

inline constexpr uint32_t kMaxFreq = 124;
inline constexpr uint32_t kIntBits = 7;
inline constexpr uint32_t kPeriodBits = 7;
inline constexpr uint32_t kTotBits = kIntBits + kPeriodBits;
inline constexpr uint32_t kInterval = 1u << kIntBits;
inline constexpr uint32_t kBinScale = 1u << kTotBits;
inline constexpr int kMaxOrder = 255;
inline constexpr uint32_t kStateSize = 6;

// Secondary escape estimation: an adaptive escape frequency per class of
// context.
struct See2 {
  uint16_t summ;
  uint8_t shift;
  uint8_t count;

  void Init(uint32_t initVal) {
    shift = kPeriodBits - 4;
    summ = static_cast<uint16_t>(initVal << shift);
    count = 4;
  }
  uint32_t Mean() {
    uint32_t r = static_cast<uint32_t>(summ >> shift);
    summ = static_cast<uint16_t>(summ - r);
    return r + (r == 0);
  }
  void Update() {
    if (shift < kPeriodBits && --count == 0) {
      summ = static_cast<uint16_t>(summ + summ);
      count = static_cast<uint8_t>(3 << shift++);
    }
  }
};

class Model {
 public:
  Model();

  bool Allocate(size_t bytes) { return alloc_.Allocate(bytes); }
  // Fresh model of the given order (2..kMaxOrder). False when the memory is
  // missing or too small to hold the initial model.
  bool Start(int maxOrder);
  bool Ready() const { return ready_; }
  // The coded data drove the model where no sound stream goes: every later
  // symbol fails too, until the next Start.
  void MarkUnusable() { ready_ = false; }

  uint32_t MinContext() const { return minContext_; }
  // The state of the symbol just coded; 0 while the coder is escaping.
  uint32_t FoundState() const { return foundState_; }
  // Whether ns states from s lie inside the block, so that a loop over them
  // needs no further checks.
  bool StatesFit(uint32_t s, uint32_t ns) const { return s + ns * kStateSize <= alloc_.heapEnd; }
  // Where the text area ends; it moves back only when the model restarts.
  uint32_t TextEnd() const { return alloc_.pText; }

  // --- field access ---------------------------------------------------
  uint32_t Sym(uint32_t s) const { return heap_[s]; }
  uint32_t Freq(uint32_t s) const { return heap_[s + 1]; }
  void SetSym(uint32_t s, uint32_t v) { heap_[s] = static_cast<uint8_t>(v); }
  void SetFreq(uint32_t s, uint32_t v) { heap_[s + 1] = static_cast<uint8_t>(v); }
  uint32_t Succ(uint32_t s) const { return LoadLe32(heap_ + s + 2); }
  void SetSucc(uint32_t s, uint32_t v) { StoreLe32(heap_ + s + 2, v); }
  uint32_t NumStats(uint32_t c) const { return LoadLe16(heap_ + c); }
  void SetNumStats(uint32_t c, uint32_t v) { StoreLe16(heap_ + c, v); }
  uint32_t SummFreq(uint32_t c) const { return LoadLe16(heap_ + c + 2); }
  void SetSummFreq(uint32_t c, uint32_t v) { StoreLe16(heap_ + c + 2, v); }
  uint32_t Stats(uint32_t c) const { return LoadLe32(heap_ + c + 4); }
  void SetStats(uint32_t c, uint32_t v) { StoreLe32(heap_ + c + 4, v); }
  uint32_t Suffix(uint32_t c) const { return LoadLe32(heap_ + c + 8); }
  void SetSuffix(uint32_t c, uint32_t v) { StoreLe32(heap_ + c + 8, v); }
  static uint32_t OneState(uint32_t c) { return c + 2; }
  // Through scalars, not a buffer: a local array would give every function
  // this is inlined into (the model update among them) a stack guard.
  void SwapStates(uint32_t a, uint32_t b) {
    const uint32_t a0 = LoadLe32(heap_ + a);
    const uint32_t a1 = LoadLe16(heap_ + a + 4);
    const uint32_t b0 = LoadLe32(heap_ + b);
    const uint32_t b1 = LoadLe16(heap_ + b + 4);
    StoreLe32(heap_ + a, b0);
    StoreLe16(heap_ + a + 4, b1);
    StoreLe32(heap_ + b, a0);
    StoreLe16(heap_ + b + 4, a1);
  }

  // A hint only: a reference outside the block costs nothing (prefetches
  // never fault).
  // Always inlined: a call the compiler declines to inline has no effect it
  // can see, so it would drop the call and the hint with it.
  [[gnu::always_inline]] void Prefetch(uint32_t ref) const { __builtin_prefetch(heap_ + ref); }
  // A context and its states. The second address is read from the first, so
  // its load waits for the context to arrive while this symbol's decoding
  // goes on, instead of starting when the context is used: the two misses of
  // a context overlap the work before it. (For a context with one state the
  // second address is that state's bytes, and for history in the text area
  // it is text bytes: wasted hints.) A reference past the units area reads
  // the "none" unit instead, so the read stays inside the block.
  [[gnu::always_inline]] void PrefetchContext(uint32_t c) const {
    Prefetch(c);
    const uint32_t safe = c <= alloc_.heapEnd - kUnitSize ? c : 0;
    Prefetch(Stats(safe));
  }
  // A context reference that can be followed: inside the units area.
  bool IsContext(uint32_t c) const { return c > alloc_.pText && c <= alloc_.heapEnd - kUnitSize; }

  // --- coding steps -----------------------------------------------------
  // Context with one symbol: the probability cell of "the symbol follows".
  uint16_t* BinCell() {
    uint32_t rs = OneState(minContext_);
    hiBitsFlag_ = hb2Flag_[Sym(foundState_)];
    uint32_t row = (Freq(rs) - 1) & 0xFF;  // freq is 1..128 in a sound model
    uint32_t col = prevSuccess_ + ns2BsIndx_[(NumStats(Suffix(minContext_)) - 1) & 0xFF] + hiBitsFlag_ +
                   2 * hb2Flag_[Sym(rs)] + ((runLength_ >> 26) & 0x20);
    return &binSumm_[row][col];
  }
  void BinHit(uint16_t* bs) {
    uint32_t rs = OneState(minContext_);
    foundState_ = rs;
    uint32_t f = Freq(rs);
    SetFreq(rs, f + (f < 128));
    *bs = static_cast<uint16_t>(*bs + kInterval - ((*bs + 32u) >> kPeriodBits));
    prevSuccess_ = 1;
    ++runLength_;
  }
  void BinEscape(uint16_t* bs) {
    *bs = static_cast<uint16_t>(*bs - ((*bs + 32u) >> kPeriodBits));
    initEsc_ = kExpEscape[*bs >> 10];
    numMasked_ = 1;
    charMask_[Sym(OneState(minContext_))] = 0;
    prevSuccess_ = 0;
    foundState_ = 0;
  }

  // Context with several symbols, first try: the most probable state s.
  void FirstHit(uint32_t s, uint32_t scale) {
    uint32_t f = Freq(s);
    prevSuccess_ = (2 * f > scale);
    runLength_ += static_cast<int32_t>(prevSuccess_);
    foundState_ = s;
    SetFreq(s, f + 4);
    SetSummFreq(minContext_, SummFreq(minContext_) + 4);
    if (f + 4 > kMaxFreq) Rescale();
  }
  // The first try missed its most probable state: the run of first-try hits
  // ends, whether a later state or an escape follows.
  void FirstMissed() { prevSuccess_ = 0; }
  // Another state of the first try (after FirstMissed).
  void LaterHit(uint32_t s) {
    foundState_ = s;
    SetFreq(s, Freq(s) + 4);
    SetSummFreq(minContext_, SummFreq(minContext_) + 4);
    if (Freq(s) > Freq(s - kStateSize)) {
      SwapStates(s, s - kStateSize);
      foundState_ = s - kStateSize;
      if (Freq(foundState_) > kMaxFreq) Rescale();
    }
  }
  // Escape from the first try: every symbol of the context is excluded.
  void FirstEscape() {
    hiBitsFlag_ = hb2Flag_[Sym(foundState_)];
    uint32_t ns = NumStats(minContext_);
    uint32_t s = Stats(minContext_);
    for (uint32_t i = 0; i < ns; ++i, s += kStateSize) charMask_[Sym(s)] = 0;
    numMasked_ = ns;
    foundState_ = 0;
  }

  // Moves to the next shorter context that has symbols not yet excluded.
  // False when there is none (the stream is broken).
  bool EscapeToNext() {
    uint32_t mc = minContext_;
    uint32_t ns;
    do {
      ++orderFall_;
      mc = Suffix(mc);
      if (!IsContext(mc)) return false;
      ns = NumStats(mc);
    } while (ns == numMasked_);
    if (ns < numMasked_) return false;
    minContext_ = mc;
    return IsContext(Stats(mc));
  }

  // After an escape: the escape estimate for the current context; *scale gets
  // the escape frequency.
  See2* EscapeSee(uint32_t* scale) {
    uint32_t mc = minContext_;
    uint32_t ns = NumStats(mc);
    if (ns == 256) {
      *scale = 1;
      return &dummySee2_;
    }
    uint32_t diff = ns - numMasked_;  // 1..255
    See2* see = &see2_[ns2Indx_[diff - 1]][0];
    // Signed: a suffix never has fewer symbols in a sound model, but the
    // comparison must not wrap if it does.
    int32_t moreInSuffix = static_cast<int32_t>(NumStats(Suffix(mc))) - static_cast<int32_t>(ns);
    see += (static_cast<int32_t>(diff) < moreInSuffix) + 2 * (SummFreq(mc) < 11 * ns) + 4 * (numMasked_ > diff) +
           hiBitsFlag_;
    *scale = see->Mean();
    return see;
  }
  // The states of the current context not excluded yet, in order, into
  // ps[0..n) (ps has room for 256); *total gets their frequency sum. n is the
  // context's symbol count less the excluded count, as the format defines it:
  // should the context hold more open states than that (its suffix lost a
  // symbol in a rescale), only the first n take part. Returns n, or 0 when the
  // exclusion bookkeeping does not match the context.
  uint32_t Unmasked(uint32_t* ps, uint32_t* total) {
    uint32_t mc = minContext_;
    uint32_t ns = NumStats(mc);
    if (ns > 256 || ns <= numMasked_) return 0;
    uint32_t n = ns - numMasked_;
    const uint8_t* h = heap_;
    uint32_t s = Stats(mc);
    const uint32_t end = s + ns * kStateSize;
    if (end > alloc_.heapEnd) return 0;
    // Without branches: which states are excluded follows no pattern the
    // branch predictor could learn.
    size_t k = 0;
    uint32_t sum = 0;
    const uint8_t* p = h + s;
    // Two states (one unit) per step: the symbols and frequencies of both
    // are in its first eight bytes.
    for (uint32_t i = ns >> 1; i != 0; --i, p += 2 * kStateSize, s += 2 * kStateSize) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint32_t open0 = charMask_[w & 0xFF];
      const uint32_t open1 = charMask_[(w >> 48) & 0xFF];
      ps[k] = s;
      k += open0 & 1;
      ps[k] = s + kStateSize;
      k += open1 & 1;
      sum += (static_cast<uint32_t>(w >> 8) & open0 & 0xFF) + (static_cast<uint32_t>(w >> 56) & open1);
    }
    if (ns & 1) {
      const uint32_t open = charMask_[p[0]];
      ps[k] = s;
      k += open & 1;
      sum += p[1] & open;
    }
    if (k < n) return 0;
    if (k > n) {
      sum = 0;
      for (uint32_t i = 0; i < n; ++i) sum += Freq(ps[i]);
    }
    *total = sum;
    return n;
  }
  void SecondHit(uint32_t s, See2* see) {
    see->Update();
    foundState_ = s;
    SetFreq(s, Freq(s) + 4);
    SetSummFreq(minContext_, SummFreq(minContext_) + 4);
    if (Freq(s) > kMaxFreq) Rescale();
    OpenAll();
    runLength_ = initRL_;
  }
  void SecondEscape(const uint32_t* ps, uint32_t n, See2* see, uint32_t scale) {
    for (uint32_t k = 0; k < n; ++k) charMask_[Sym(ps[k])] = 0;
    see->summ = static_cast<uint16_t>(see->summ + scale);
    numMasked_ = NumStats(minContext_);
  }

  // After a symbol was found (foundState_ set): moves to the next context,
  // growing the model. False when the model broke (a bad stream drove it
  // into an inconsistent state).
  bool Advance() {
    uint32_t succ = Succ(foundState_);
    if (orderFall_ == 0 && succ > alloc_.pText) {
      minContext_ = maxContext_ = succ;
    } else {
      UpdateModel();
    }
    return !broken_;
  }

 private:
  static constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

  SubAllocator alloc_;
  uint8_t* heap_ = nullptr;
  uint32_t minContext_ = 0;
  uint32_t maxContext_ = 0;
  uint32_t foundState_ = 0;
  int32_t runLength_ = 0;
  int32_t initRL_ = 0;
  int32_t orderFall_ = 0;
  int32_t maxOrder_ = 0;
  uint32_t numMasked_ = 0;
  uint32_t initEsc_ = 0;
  uint32_t prevSuccess_ = 0;
  uint32_t hiBitsFlag_ = 0;
  bool ready_ = false;
  bool broken_ = false;
  // Exclusion of the symbols seen in the contexts escaped from while decoding
  // one symbol: 0xFF open, 0 excluded, so a mask entry ANDs a frequency away.
  // All open between symbols.
  uint8_t charMask_[256];
  uint8_t ns2Indx_[256];
  uint8_t ns2BsIndx_[256];
  uint8_t hb2Flag_[256];
  // Rows beyond 128 are never used by a sound model; they exist so that the
  // row index (a byte) is in range by construction.
  uint16_t binSumm_[256][64];
  See2 see2_[25][16];
  See2 dummySee2_;

  void RestartModel();
  void Rescale();
  // After a symbol was coded: its weight in the next shorter context, new
  // contexts below the longest one, the symbol added where it escaped.
  void UpdateModel();
  // The state of sym in a context of several states; 0 (and the model
  // marked broken) when there is none, which a sound model never has.
  uint32_t FindState(uint32_t ctx, uint32_t sym);
  // Raises the coded symbol in the suffix of minContext_; its state or 0.
  uint32_t RaiseInSuffix(uint32_t fsSym, uint32_t fsFreq);
  // The rest of UpdateModel; false when model memory ran out (or the model
  // broke).
  bool GrowContexts(uint32_t fsSym, uint32_t fsFreq, uint32_t p);
  bool AddToEscapedContexts(uint32_t fsSym, uint32_t fsFreq, uint32_t successor);
  uint32_t CreateSuccessors(bool skip, uint32_t p1);
  void OpenAll() { std::memset(charMask_, 0xFF, sizeof charMask_); }
};

}  // namespace extraer::rar::detail::ppmd
