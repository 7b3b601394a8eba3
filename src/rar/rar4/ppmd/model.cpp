#include "rar/rar4/ppmd/model.h"

namespace extraer::rar::detail::ppmd {

Model::Model() {
  // Index of the binary-context column block by the suffix's symbol count.
  ns2BsIndx_[0] = 0;
  ns2BsIndx_[1] = 2;
  std::memset(ns2BsIndx_ + 2, 4, 9);
  std::memset(ns2BsIndx_ + 11, 6, 256 - 11);
  // SEE row by the number of symbols still possible: 0,1,2 then rows that
  // cover 1,2,3,... counts each.
  int i = 0;
  for (; i < 3; ++i) ns2Indx_[i] = static_cast<uint8_t>(i);
  for (int m = i, k = 1, step = 1; i < 256; ++i) {
    ns2Indx_[i] = static_cast<uint8_t>(m);
    if (--k == 0) {
      k = ++step;
      ++m;
    }
  }
  std::memset(hb2Flag_, 0, 0x40);
  std::memset(hb2Flag_ + 0x40, 0x08, 0x100 - 0x40);
  OpenAll();
  std::memset(binSumm_, 0, sizeof binSumm_);
  dummySee2_ = See2{0, kPeriodBits, 0};
  for (auto& row : see2_)
    for (auto& s : row) s.Init(10);
}

bool Model::Start(int maxOrder) {
  ready_ = false;
  broken_ = false;
  if (!alloc_.Allocated() || maxOrder < 2 || maxOrder > kMaxOrder) return false;
  heap_ = alloc_.Base();
  maxOrder_ = maxOrder;
  RestartModel();
  dummySee2_ = See2{0, kPeriodBits, 0};
  ready_ = !broken_;
  return ready_;
}

void Model::RestartModel() {
  static constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
  OpenAll();
  alloc_.Init();
  initRL_ = -(maxOrder_ < 12 ? maxOrder_ : 12) - 1;
  uint32_t mc = alloc_.AllocContext();
  uint32_t stats = alloc_.AllocUnits(256 / 2);
  if (mc == 0 || stats == 0) {
    // Too little memory for even the order-0 model.
    broken_ = true;
    minContext_ = maxContext_ = foundState_ = 0;
    return;
  }
  minContext_ = maxContext_ = mc;
  SetSuffix(mc, 0);
  orderFall_ = maxOrder_;
  SetNumStats(mc, 256);
  SetSummFreq(mc, 257);
  SetStats(mc, stats);
  foundState_ = stats;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t s = stats + i * kStateSize;
    SetSym(s, i);
    SetFreq(s, 1);
    SetSucc(s, 0);
  }
  runLength_ = initRL_;
  prevSuccess_ = 0;
  for (uint32_t i = 0; i < 256; ++i)
    for (uint32_t k = 0; k < 8; ++k)
      for (uint32_t m = 0; m < 64; m += 8)
        binSumm_[i][k + m] = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
  for (uint32_t i = 0; i < 25; ++i)
    for (uint32_t k = 0; k < 16; ++k) see2_[i][k].Init(5 * i + 10);
}

void Model::Rescale() {
  const uint32_t mc = minContext_;
  const uint32_t oldNs = NumStats(mc);
  const uint32_t stats = Stats(mc);
  // The found state goes to the front.
  for (uint32_t p = foundState_; p != stats; p -= kStateSize) {
    if (p < stats) {  // foundState_ outside this context: a broken model
      broken_ = true;
      return;
    }
    SwapStates(p, p - kStateSize);
  }
  SetFreq(stats, Freq(stats) + 4);
  uint32_t summ = SummFreq(mc) + 4;
  int32_t escFreq = static_cast<int32_t>(summ) - static_cast<int32_t>(Freq(stats));
  const uint32_t adder = orderFall_ != 0;
  uint32_t p = stats;
  SetFreq(p, (Freq(p) + adder) >> 1);
  summ = Freq(p);
  for (uint32_t i = oldNs - 1; i != 0; --i) {
    p += kStateSize;
    escFreq -= static_cast<int32_t>(Freq(p));
    SetFreq(p, (Freq(p) + adder) >> 1);
    summ += Freq(p);
    if (Freq(p) > Freq(p - kStateSize)) {
      // Keep the states sorted by falling frequency.
      uint8_t tmp[kStateSize];
      std::memcpy(tmp, heap_ + p, kStateSize);
      uint32_t p1 = p;
      do {
        std::memcpy(heap_ + p1, heap_ + p1 - kStateSize, kStateSize);
        p1 -= kStateSize;
      } while (p1 != stats && tmp[1] > Freq(p1 - kStateSize));
      std::memcpy(heap_ + p1, tmp, kStateSize);
    }
  }
  uint32_t ns = oldNs;
  if (Freq(p) == 0) {
    // Drop the states whose frequency fell to zero (all at the end).
    uint32_t removed = 0;
    do {
      ++removed;
      p -= kStateSize;
    } while (Freq(p) == 0);
    escFreq += static_cast<int32_t>(removed);
    ns = oldNs - removed;
    SetNumStats(mc, ns);
    if (ns == 1) {
      uint8_t tmp[kStateSize];
      std::memcpy(tmp, heap_ + stats, kStateSize);
      do {
        tmp[1] = static_cast<uint8_t>(tmp[1] - (tmp[1] >> 1));
        escFreq >>= 1;
      } while (escFreq > 1);
      alloc_.FreeUnits(stats, (oldNs + 1) >> 1);
      foundState_ = OneState(mc);
      std::memcpy(heap_ + foundState_, tmp, kStateSize);
      return;
    }
  }
  escFreq -= escFreq >> 1;
  SetSummFreq(mc, summ + static_cast<uint32_t>(escFreq));
  uint32_t n0 = (oldNs + 1) >> 1;
  uint32_t n1 = (ns + 1) >> 1;
  if (n0 != n1) SetStats(mc, alloc_.ShrinkUnits(stats, n0, n1));
  foundState_ = Stats(mc);
}

uint32_t Model::CreateSuccessors(bool skip, uint32_t p1) {
  uint32_t ps[kMaxOrder + 1];
  uint32_t n = 0;
  uint32_t pc = minContext_;
  const uint32_t upBranch = Succ(foundState_);
  const uint32_t fsSym = Sym(foundState_);
  bool walk = true;
  if (!skip) {
    ps[n++] = foundState_;
    if (Suffix(pc) == 0) walk = false;
  }
  if (walk) {
    bool haveP = p1 != 0;
    for (;;) {
      uint32_t p;
      pc = Suffix(pc);
      if (!IsContext(pc)) {
        broken_ = true;
        return 0;
      }
      // The walk goes on to the next suffix unless this level ends it: its
      // unit loads while this one's states are searched.
      Prefetch(Suffix(pc));
      if (haveP) {
        p = p1;
        haveP = false;
      } else if (NumStats(pc) != 1) {
        p = FindState(pc, fsSym);
        if (p == 0) return 0;
      } else {
        p = OneState(pc);
      }
      if (Succ(p) != upBranch) {
        pc = Succ(p);
        break;
      }
      if (n >= kMaxOrder + 1) {
        broken_ = true;
        return 0;
      }
      ps[n++] = p;
      if (Suffix(pc) == 0) break;
    }
  }
  if (n == 0) return pc;
  // The context to hang the new ones below is not built yet: give up on this
  // branch (the model restarts) rather than read the history as a context.
  if (pc <= alloc_.pText) return 0;
  if (!IsContext(pc) || upBranch >= alloc_.heapEnd) {
    broken_ = true;
    return 0;
  }
  // The new contexts start with the symbol that followed in the history,
  // with a frequency inherited from the context they hang below.
  const uint32_t upSym = heap_[upBranch];
  const uint32_t upSucc = upBranch + 1;
  uint32_t upFreq;
  if (NumStats(pc) != 1) {
    const uint32_t p = FindState(pc, upSym);
    if (p == 0) return 0;
    uint32_t cf = Freq(p) - 1;
    uint32_t s0 = SummFreq(pc) - NumStats(pc) - cf;
    if (2 * cf <= s0)
      upFreq = 1 + (5 * cf > s0);
    else
      upFreq = 1 + (s0 != 0 ? (2 * cf + 3 * s0 - 1) / (2 * s0) : cf);
  } else {
    upFreq = Freq(OneState(pc));
  }
  do {
    uint32_t c = alloc_.AllocContext();
    if (c == 0) return 0;
    SetNumStats(c, 1);
    uint32_t os = OneState(c);
    SetSym(os, upSym);
    SetFreq(os, upFreq);
    SetSucc(os, upSucc);
    SetSuffix(c, pc);
    SetSucc(ps[--n], c);
    pc = c;
  } while (n != 0);
  return pc;
}

[[gnu::always_inline]] inline uint32_t Model::FindState(uint32_t ctx, uint32_t sym) {
  uint32_t p = Stats(ctx);
  const uint32_t end = p + NumStats(ctx) * kStateSize;
  while (Sym(p) != sym) {
    p += kStateSize;
    if (p >= end) {
      broken_ = true;
      return 0;
    }
  }
  return p;
}

[[gnu::always_inline]] inline uint32_t Model::RaiseInSuffix(uint32_t fsSym, uint32_t fsFreq) {
  const uint32_t pc = Suffix(minContext_);
  if (fsFreq >= kMaxFreq / 4 || pc == 0) return 0;
  if (NumStats(pc) == 1) {
    const uint32_t p = OneState(pc);
    SetFreq(p, Freq(p) + (Freq(p) < 32));
    return p;
  }
  uint32_t p = FindState(pc, fsSym);
  if (p == 0) return 0;
  // Keep the states roughly in falling frequency order.
  if (p != Stats(pc) && Freq(p) >= Freq(p - kStateSize)) {
    SwapStates(p, p - kStateSize);
    p -= kStateSize;
  }
  if (Freq(p) < kMaxFreq - 9) {
    SetFreq(p, Freq(p) + 2);
    SetSummFreq(pc, SummFreq(pc) + 2);
  }
  return p;
}

[[gnu::always_inline]] inline bool Model::AddToEscapedContexts(uint32_t fsSym, uint32_t fsFreq, uint32_t successor) {
  const uint32_t ns = NumStats(minContext_);
  const uint32_t s0 = SummFreq(minContext_) - ns - (fsFreq - 1);
  for (uint32_t pc = maxContext_; pc != minContext_; pc = Suffix(pc)) {
    if (!IsContext(pc)) {
      broken_ = true;
      return false;
    }
    uint32_t ns1 = NumStats(pc);
    if (ns1 != 1) {
      if ((ns1 & 1) == 0) {
        uint32_t st = alloc_.ExpandUnits(Stats(pc), ns1 >> 1);
        if (st == 0) return false;
        SetStats(pc, st);
      }
      uint32_t sf = SummFreq(pc);
      SetSummFreq(pc, sf + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (sf <= 8 * ns1)));
    } else {
      uint32_t st = alloc_.AllocUnits(1);
      if (st == 0) return false;
      std::memcpy(heap_ + st, heap_ + OneState(pc), kStateSize);
      SetStats(pc, st);
      uint32_t f = Freq(st);
      f = f < kMaxFreq / 4 - 1 ? f + f : kMaxFreq - 4;
      SetFreq(st, f);
      SetSummFreq(pc, f + initEsc_ + (ns > 3));
    }
    uint32_t summ = SummFreq(pc);
    uint32_t cf = 2 * fsFreq * (summ + 6);
    uint32_t sf = s0 + summ;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      SetSummFreq(pc, summ + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      SetSummFreq(pc, summ + cf);
    }
    uint32_t ns2 = Stats(pc) + ns1 * kStateSize;
    SetSucc(ns2, successor);
    SetSym(ns2, fsSym);
    SetFreq(ns2, cf);
    SetNumStats(pc, ns1 + 1);
  }
  return true;
}

[[gnu::always_inline]] inline bool Model::GrowContexts(uint32_t fsSym, uint32_t fsFreq, uint32_t p) {
  if (orderFall_ == 0) {
    const uint32_t c = CreateSuccessors(true, p);
    if (broken_) return false;
    SetSucc(foundState_, c);
    minContext_ = maxContext_ = c;
    return c != 0;
  }
  heap_[alloc_.pText++] = static_cast<uint8_t>(fsSym);
  uint32_t successor = alloc_.pText;
  if (alloc_.pText >= alloc_.unitsStart) return false;
  uint32_t fsSucc = Succ(foundState_);
  if (fsSucc != 0) {
    if (fsSucc <= alloc_.pText) {
      fsSucc = CreateSuccessors(false, p);
      if (fsSucc == 0) return false;
    }
    if (--orderFall_ == 0) {
      successor = fsSucc;
      alloc_.pText -= (maxContext_ != minContext_);
    }
  } else {
    SetSucc(foundState_, successor);
    fsSucc = minContext_;
  }
  if (!AddToEscapedContexts(fsSym, fsFreq, successor)) return false;
  maxContext_ = minContext_ = fsSucc;
  return true;
}

void Model::UpdateModel() {
  // Where the found state leads: the history byte that new contexts start
  // with, or the next context. Either is read at the end of this update, and
  // its load overlaps the suffix search before it.
  Prefetch(Succ(foundState_));
  const uint32_t fsSym = Sym(foundState_);
  const uint32_t fsFreq = Freq(foundState_);
  const uint32_t p = RaiseInSuffix(fsSym, fsFreq);
  if (broken_) return;
  // Out of model memory: start over (a broken model stays broken instead).
  if (!GrowContexts(fsSym, fsFreq, p) && !broken_) RestartModel();
}

}  // namespace extraer::rar::detail::ppmd
