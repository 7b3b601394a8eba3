// The window and the match copy both decoders share, on their own: every
// copy against the byte-by-byte definition d[i] = d[i - dist], at every
// distance that selects another copy loop, lengths around each move width,
// and positions where the match or its source wraps the window's end.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rar/decode/match_copy.h"
#include "rar/decode/window.h"

namespace extraer::rar::detail {
namespace {

// The definition, in a window of mask + 1 bytes.
void CopyByByte(std::vector<uint8_t>& win, size_t mask, uint64_t pos, uint64_t dist, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) win[(pos + i) & mask] = win[(pos + i - dist) & mask];
}

std::vector<uint8_t> RandomWindow(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> w(size);
  for (uint8_t& b : w) b = static_cast<uint8_t>(rng());
  return w;
}

TEST(CopyMatch, EqualsTheByteByByteCopy) {
  constexpr size_t kSize = 1024;
  constexpr size_t kMask = kSize - 1;
  const std::vector<uint8_t> start = RandomWindow(kSize, 5);
  // Distances: each short period, each move width and its neighbours, a
  // whole window and beyond (the older format does not bound them), and 0.
  std::vector<uint64_t> dists = {0, kSize - 1, kSize, kSize + 3, 3 * kSize + 17};
  for (uint64_t d = 1; d <= 40; ++d) dists.push_back(d);
  for (uint64_t d : {63, 64, 65, 300, 700}) dists.push_back(d);
  // Lengths around the move widths and the wide-period threshold (8 + 14).
  std::vector<uint32_t> lens;
  for (uint32_t l = 0; l <= 40; ++l) lens.push_back(l);
  for (uint32_t l : {47, 48, 49, 255, 257, 287}) lens.push_back(l);
  // Positions: mid-window, and near its end so that the match, its source
  // or both wrap.
  const uint64_t positions[] = {3 * kSize + 500, 5 * kSize - 1, 7 * kSize - 20, 9 * kSize - 300, 2 * kSize + 3};
  for (uint64_t pos : positions) {
    for (uint64_t dist : dists) {
      for (uint32_t len : lens) {
        std::vector<uint8_t> want = start;
        CopyByByte(want, kMask, pos, dist, len);
        std::vector<uint8_t> got = start;
        CopyMatch(got.data(), kMask, pos, dist, len);
        if (got != want) {
          ADD_FAILURE() << "position " << pos << " (" << (pos & kMask) << " in the window), distance " << dist
                        << ", length " << len;
          return;
        }
      }
    }
  }
}

// Growing the window keeps the history at the same absolute positions, so
// a match after the growth reads what it would have read before; the bytes
// beyond `keep` are not carried over.
// The copy that may write ahead of the match: the match's bytes equal the
// definition, everything before it and beyond the ahead allowance stays as
// it was, at every distance and length around the 16- and 32-byte moves and
// every alignment of the destination.
TEST(CopyForwardAhead, MatchBytesEqualTheDefinitionAndNothingBeyondTheAllowance) {
  constexpr size_t kSize = 512;
  const std::vector<uint8_t> start = RandomWindow(kSize, 7);
  for (size_t at = 100; at < 116; ++at) {
    for (uint32_t dist = 1; dist <= 70; ++dist) {
      for (uint32_t len = 0; len <= 70; ++len) {
        std::vector<uint8_t> want = start;
        CopyByByte(want, kSize - 1, at, dist, len);
        std::vector<uint8_t> got = start;
        CopyForwardAhead(got.data() + at, got.data() + at - dist, len, dist);
        const bool match = std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(at + len), want.begin());
        const size_t after = at + len + kCopyAhead;
        const bool beyond = std::equal(got.begin() + static_cast<ptrdiff_t>(after), got.end(),
                                       start.begin() + static_cast<ptrdiff_t>(after));
        if (!match || !beyond) {
          ADD_FAILURE() << "destination +" << at << ", distance " << dist << ", length " << len
                        << (match ? ": wrote beyond the allowance" : "");
          return;
        }
      }
    }
  }
}

// Both ways to recall a distance leave the same history: every index from a
// history of distinct distances.
TEST(DistanceHistory, RecallSelectMatchesRecall) {
  for (unsigned index = 0; index < 4; ++index) {
    DistanceHistory<uint64_t> a;
    for (uint64_t d : {11, 22, 33, 44}) a.Push(d);
    DistanceHistory<uint64_t> b = a;
    const uint64_t want = a.Recall(index);
    EXPECT_EQ(b.RecallSelect(index), want) << index;
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(b.d[i], a.d[i]) << "index " << index << ", slot " << i;
  }
}

TEST(Window, GrowKeepsTheHistoryAtItsPositions) {
  struct Case {
    const char* name;
    size_t from;
    size_t to;
    uint64_t pos;   // decode position at the growth
    uint64_t keep;  // bytes before it to carry over
  } cases[] = {
      {"history not wrapped", 1 << 12, 1 << 14, 3000, 3000},
      {"history wrapped the small window", 1 << 12, 1 << 14, 10000, 4096},
      {"part of it kept", 1 << 12, 1 << 16, 10000, 100},
      {"nothing kept", 1 << 12, 1 << 13, 5000, 0},
      {"keep beyond the window is the window", 1 << 12, 1 << 13, 9000, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    ASSERT_TRUE(w.Grow(c.from, 0, 0));
    ASSERT_EQ(w.Size(), c.from);
    // Absolute position q holds a byte derived from q.
    const auto byteAt = [](uint64_t q) { return static_cast<uint8_t>(q * 131 + (q >> 8)); };
    for (uint64_t q = c.pos > c.from ? c.pos - c.from : 0; q < c.pos; ++q) w.Data()[q & w.Mask()] = byteAt(q);
    ASSERT_TRUE(w.Grow(c.to, c.pos, c.keep));
    ASSERT_EQ(w.Size(), c.to);
    const uint64_t kept = std::min<uint64_t>({c.keep, c.from, c.pos});
    std::vector<uint8_t> out(kept);
    w.CopyOut(out.data(), c.pos - kept, kept);
    for (uint64_t i = 0; i < kept; ++i) ASSERT_EQ(out[i], byteAt(c.pos - kept + i)) << "position " << c.pos - kept + i;
    // Before the kept bytes the new window holds zeros (fresh pages).
    if (kept < c.to) {
      const uint64_t q = c.pos - kept - 1;
      EXPECT_EQ(w.Data()[q & w.Mask()], 0) << "position " << q;
    }
  }
}

// A window may be handed the pages of one released before it only when it
// takes any bytes: one that needs zeros gets zeros, right after a window of
// the same size was filled and released.
TEST(Window, ZerosEvenAfterAReleasedWindowOfTheSameSize) {
  constexpr size_t kSize = size_t{1} << 23;
  for (int round = 0; round < 2; ++round) {
    {
      Window used;
      ASSERT_TRUE(used.Grow(kSize, 0, 0, Window::Fill::kAny));
      std::memset(used.Data(), 0xA5, kSize);
    }
    Window fresh;
    ASSERT_TRUE(fresh.Grow(kSize, 0, 0, Window::Fill::kZeros));
    const uint8_t* d = fresh.Data();
    EXPECT_TRUE(std::all_of(d, d + kSize, [](uint8_t b) { return b == 0; })) << "round " << round;
    // A window that takes any bytes is a working window all the same.
    Window any;
    ASSERT_TRUE(any.Grow(kSize, 0, 0, Window::Fill::kAny));
    any.Data()[kSize - 1] = 7;
    EXPECT_EQ(any.Data()[kSize - 1], 7);
  }
}

// CopyOut wraps the window's end.
TEST(Window, CopyOutWrapsTheEnd) {
  Window w;
  ASSERT_TRUE(w.Grow(1 << 12, 0, 0));
  for (size_t i = 0; i < w.Size(); ++i) w.Data()[i] = static_cast<uint8_t>(i * 7);
  for (uint64_t from : {uint64_t{0}, uint64_t{4000}, uint64_t{4095}, uint64_t{3 * 4096 + 4090}}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{6}, size_t{200}, size_t{4096}}) {
      SCOPED_TRACE(std::to_string(from) + " + " + std::to_string(n));
      std::vector<uint8_t> out(n);
      w.CopyOut(out.data(), from, n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(((from + i) & w.Mask()) * 7));
    }
  }
}

}  // namespace
}  // namespace extraer::rar::detail
