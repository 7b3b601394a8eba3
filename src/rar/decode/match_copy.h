// LZ match copies inside a decoder's window, shared by both decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace extraer::rar::detail {

template <size_t N>
inline void Move(uint8_t* d, const uint8_t* s) {
  uint8_t t[N];
  std::memcpy(t, s, N);
  std::memcpy(d, t, N);
}

// For a distance below 8 the match repeats with that period; it also repeats
// with the smallest multiple of it that is at least 8, which lets the copy
// move 8 bytes at a time once the first period is in place.
inline constexpr uint8_t kWidePeriod[8] = {0, 8, 8, 9, 8, 10, 12, 14};

// d[i] = d[i - dist] for i in 0..len-1, in that order (s == d - dist), so an
// overlapping source repeats what the match has just written. Wide moves
// only where no move reads a byte that an earlier one of the same match has
// yet to write; never writes past d + len (the window ahead still holds the
// history a distance near the window size reaches).
inline void CopyForward(uint8_t* d, const uint8_t* s, uint32_t len, uint32_t dist) {
  if (dist >= len) {
    // No overlap: the moves may go in any order.
    if (len >= 16) {
      size_t i = 0;
      for (; i + 16 <= len; i += 16) Move<16>(d + i, s + i);
      if (i < len) Move<16>(d + len - 16, s + len - 16);
    } else if (len >= 8) {
      Move<8>(d, s);
      Move<8>(d + len - 8, s + len - 8);
    } else if (len >= 4) {
      Move<4>(d, s);
      Move<4>(d + len - 4, s + len - 4);
    } else if (len >= 2) {
      Move<2>(d, s);
      Move<2>(d + len - 2, s + len - 2);
    } else if (len == 1) {
      d[0] = s[0];
    }
    return;
  }
  if (dist >= 16) {
    // Each move reads bytes at least 16 behind its own; the last one ends
    // at the match end, rewriting some bytes with the same values.
    size_t i = 0;
    for (; i + 16 <= len; i += 16) Move<16>(d + i, s + i);
    if (i < len) Move<16>(d + len - 16, s + len - 16);
  } else if (dist >= 8) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8) Move<8>(d + i, s + i);
    if (i < len) Move<8>(d + len - 8, s + len - 8);
  } else if (dist == 1) {
    std::memset(d, s[0], len);
  } else if (len >= 8 + 14) {
    // The first 8 bytes one by one, then 8 at a time with the wide period;
    // the last move ends at the match end and reads bytes already written
    // (len - 8 - period >= 0 as the period is at most 14).
    for (size_t i = 0; i < 8; ++i) d[i] = s[i];
    const size_t period = kWidePeriod[dist];
    size_t i = 8;
    for (; i + 8 <= len; i += 8) Move<8>(d + i, d + i - period);
    if (i < len) Move<8>(d + len - 8, d + len - 8 - period);
  } else {
    for (uint32_t i = 0; i < len; ++i) d[i] = s[i];
  }
}

// How far past a match's end CopyForwardAhead may write.
inline constexpr size_t kCopyAhead = 32;

// CopyForward for a window whose bytes from d + len to d + len + kCopyAhead
// are never read before they are decoded again (nothing of the stream lies
// there yet): the common short match far enough back moves whole 16-byte
// pieces, with no branch on its exact length.
[[gnu::always_inline]] inline void CopyForwardAhead(uint8_t* d, const uint8_t* s, uint32_t len, uint32_t dist) {
  if (dist >= 16 && len <= 32) [[likely]] {
    // The second move reads bytes the first one has written or earlier ones.
    Move<16>(d, s);
    Move<16>(d + 16, s + 16);
    return;
  }
  if (dist >= 8 && len <= 16) {
    Move<8>(d, s);
    Move<8>(d + 8, s + 8);
    return;
  }
  CopyForward(d, s, len, dist);
}

// A match of `len` bytes at absolute position pos, `dist` back, in a window
// of mask + 1 bytes. A distance of 0 or of a whole window or more (the older
// format does not bound it by the window) reads the masked position.
inline void CopyMatch(uint8_t* win, size_t mask, uint64_t pos, uint64_t dist, uint32_t len) {
  const size_t winSize = mask + 1;
  size_t dst = pos & mask;
  size_t src = (pos - dist) & mask;
  if (dst + len <= winSize) [[likely]] {
    if (src < dst) {
      CopyForward(win + dst, win + src, len, static_cast<uint32_t>(dst - src));
      return;
    }
    if (src >= dst + len && src + len <= winSize) {
      // A whole window back, clear of the match: no overlap.
      CopyForward(win + dst, win + src, len, len);
      return;
    }
  }
  // Across the window's end, or a distance of 0 or a whole window or more.
  for (uint32_t i = 0; i < len; ++i) {
    win[dst] = win[src];
    dst = (dst + 1) & mask;
    src = (src + 1) & mask;
  }
}

// The last four match distances, most recent first, that later codes may
// repeat.
template <typename Dist>
struct DistanceHistory {
  Dist d[4] = {};

  // A new distance in front; the oldest drops out.
  void Push(Dist dist) {
    d[3] = d[2];
    d[2] = d[1];
    d[1] = d[0];
    d[0] = dist;
  }
  // The index-th most recent distance (0-3), moved to the front. The
  // history lives in memory here.
  Dist Recall(unsigned index) {
    const Dist dist = d[index];
    for (unsigned i = index; i > 0; --i) d[i] = d[i - 1];
    d[0] = dist;
    return dist;
  }
  // The same without a branch on the index, for a loop that meets indices
  // in no pattern a branch predictor could learn: loads from a copy at
  // computed indices (a chain of selects on the index compiles to jumps).
  Dist RecallSelect(unsigned index) {
    const Dist old[4] = {d[0], d[1], d[2], d[3]};
    const Dist dist = old[index & 3];
    for (unsigned i = 1; i < 4; ++i) d[i] = old[i - (i <= index)];
    d[0] = dist;
    return dist;
  }
};

// What a main symbol above the literals turned out to be: a match (length 0
// copies nothing), a symbol the decoding loop handles itself, or a code no
// table defines.
enum class MatchCode : uint8_t { kMatch, kControl, kBad };

}  // namespace extraer::rar::detail
