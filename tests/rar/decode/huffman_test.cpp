// The Huffman table builder both decoders share, on its own: every 15-bit
// pattern of a table's input against the canonical code written out
// independently (support/rar4_stream_writer's Rar4CanonicalCodes), for
// complete, incomplete, single-symbol, empty and over-subscribed codes, with
// codes both shorter and longer than the root table.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rar/decode/huffman.h"
#include "support/rar4_stream_writer.h"

namespace extraer::rar::detail {
namespace {

using testing::Rar4CanonicalCodes;

// Lengths that fill the code space exactly: Kraft sum 1, lengths 1..15.
std::vector<uint8_t> CompleteLengths(size_t symbols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> lens(symbols, 0);
  // Start from a complete code of the right size by splitting leaves: each
  // split turns one code of length l into two of length l + 1.
  std::vector<size_t> used = {0};
  while (used.size() < symbols) {
    const size_t pick = used[rng() % used.size()];
    if (lens[pick] == 15) continue;
    ++lens[pick];
    const size_t fresh = used.size();
    lens[fresh] = lens[pick];
    used.push_back(fresh);
  }
  std::shuffle(lens.begin(), lens.end(), rng);
  return lens;
}

template <unsigned N, unsigned Root>
void CheckEveryPattern(const std::vector<uint8_t>& lens) {
  auto table = std::make_unique<HuffmanTable<N, Root>>();
  ASSERT_TRUE(table->Build(lens.data()));
  ASSERT_LE(table->Used(), table->kSize);
  const std::vector<uint32_t> codes = Rar4CanonicalCodes(lens);
  // Which symbol each 15-bit pattern starts with, if any.
  std::vector<int> want(size_t{1} << 15, -1);
  for (size_t s = 0; s < lens.size(); ++s) {
    if (lens[s] == 0) continue;
    const unsigned spare = 15 - lens[s];
    for (uint32_t low = 0; low < (1u << spare); ++low) want[(codes[s] << spare) | low] = static_cast<int>(s);
  }
  for (uint32_t p = 0; p < want.size(); ++p) {
    // The pattern on top of a cache whose lower bits are all ones, which a
    // decode must neither read nor disturb.
    const uint64_t rest = (uint64_t{1} << 49) - 1;
    uint64_t bits = uint64_t{p} << 49 | rest;
    unsigned count = 60;
    const uint32_t sym = table->Decode(bits, count);
    if (want[p] < 0) {
      ASSERT_EQ(sym, kHuffBadSymbol) << "pattern " << p;
      ASSERT_EQ(count, 60u) << "a bad pattern consumes nothing";
      continue;
    }
    const unsigned len = lens[static_cast<size_t>(want[p])];
    ASSERT_EQ(sym, static_cast<uint32_t>(want[p])) << "pattern " << p;
    ASSERT_EQ(count, 60u - len) << "pattern " << p;
    ASSERT_EQ(bits, (uint64_t{p} << 49 | rest) << len) << "pattern " << p;
  }
}

TEST(HuffmanTable, DecodesEveryPatternAsTheCanonicalCode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> lens;  // 306 symbols, the larger main table
  };
  std::vector<Case> cases;
  cases.push_back({"complete, lengths 1-15", CompleteLengths(306, 1)});
  cases.push_back({"complete, another shape", CompleteLengths(306, 2)});
  {
    std::vector<uint8_t> l(306, 9);  // 306 of 512 patterns: incomplete
    cases.push_back({"incomplete, all 9 bits", l});
  }
  {
    std::vector<uint8_t> l(306, 0);
    l[200] = 1;  // real archives hold tables with a single symbol
    cases.push_back({"one symbol", l});
  }
  {
    std::vector<uint8_t> l(306, 0);
    for (size_t s = 0; s < 306; s += 3) l[s] = 15;  // all in subtables, most patterns bad
    cases.push_back({"only 15-bit codes", l});
  }
  {
    std::vector<uint8_t> l(306, 0);
    l[0] = 1;
    l[1] = 10;  // exactly the root width
    l[2] = 11;  // one past it
    l[3] = 15;
    cases.push_back({"root edges", l});
  }
  {
    // After one 1-bit code, subtables of every width in turn: two 11-bit
    // codes, four 12-bit, ... 32 15-bit; incomplete after them. Through a
    // 9-bit root the regions mix lengths (two 11-bit and four 12-bit codes
    // share one 3-bit subtable).
    std::vector<uint8_t> l(306, 0);
    l[300] = 1;
    size_t s = 0;
    for (unsigned len = 11; len <= 15; ++len) {
      for (unsigned n = 0; n < (1u << (len - 10)); ++n) l[s++] = static_cast<uint8_t>(len);
    }
    cases.push_back({"subtables of every width", l});
  }
  {
    // Widths that grow and repeat: 10-bit codes, then subtables of width 2,
    // 2, 4 and 5, the last one filled only in part.
    std::vector<uint8_t> l(306, 0);
    for (size_t s = 0; s < 200; ++s) l[s] = 10;
    for (size_t s = 200; s < 208; ++s) l[s] = 12;
    for (size_t s = 208; s < 224; ++s) l[s] = 14;
    for (size_t s = 224; s < 240; ++s) l[s] = 15;
    cases.push_back({"growing widths, last part filled", l});
  }
  cases.push_back({"empty", std::vector<uint8_t>(306, 0)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckEveryPattern<306, 10>(c.lens);
    // The same lengths through a narrower root: more codes in subtables.
    CheckEveryPattern<306, 9>(c.lens);
  }
  // The smallest table, as the code-length code uses it.
  for (uint32_t seed = 10; seed < 14; ++seed) {
    SCOPED_TRACE("20 symbols, seed " + std::to_string(seed));
    CheckEveryPattern<20, 7>(CompleteLengths(20, seed));
  }
}

// Every multiset of code lengths a small table accepts (up to N codes of 1-15
// bits, complete or not): the entries used never pass the table's computed
// worst case, and some set reaches it exactly, so the bound is neither short
// (an overflow) nor loose. The set that reaches it, with its long codes in
// subtables of several widths, then decodes every pattern right.
template <unsigned N, unsigned Root>
void CheckWorstCase() {
  auto table = std::make_unique<HuffmanTable<N, Root>>();
  std::vector<uint8_t> lens(N, 0);
  std::vector<uint8_t> worst;
  size_t most = 0;
  size_t sets = 0;
  // Lengths in nondecreasing order (a multiset), zeros at the end; units is
  // the code space taken, in 2^-15.
  auto walk = [&](auto&& self, size_t at, unsigned minLen, uint32_t units) -> void {
    if (at > 0) {
      ++sets;
      ASSERT_TRUE(table->Build(lens.data()));
      ASSERT_LE(table->Used(), table->kSize);
      if (table->Used() > most) {
        most = table->Used();
        worst = lens;
      }
    }
    if (at == N) return;
    for (unsigned len = minLen; len <= kHuffMaxLen; ++len) {
      const uint32_t unit = 1u << (kHuffMaxLen - len);
      if (units + unit > (1u << kHuffMaxLen)) continue;
      lens[at] = static_cast<uint8_t>(len);
      self(self, at + 1, len, units + unit);
      lens[at] = 0;
    }
  };
  walk(walk, 0, 1, 0);
  SCOPED_TRACE(std::to_string(sets) + " sets");
  EXPECT_EQ(most, table->kSize);
  CheckEveryPattern<N, Root>(worst);
}

TEST(HuffmanTable, WorstCaseSizeIsExact) {
  {
    SCOPED_TRACE("7 symbols, 8-bit root");
    CheckWorstCase<7, 8>();
  }
  {
    SCOPED_TRACE("6 symbols, 6-bit root");
    CheckWorstCase<6, 6>();
  }
}

// Lengths that need more than the code space are refused: a complete code
// with any one of its codes made a bit shorter, for codes of every length.
TEST(HuffmanTable, RefusesOverSubscribedLengths) {
  auto table = std::make_unique<HuffmanTable<20, 7>>();
  for (uint32_t seed = 20; seed < 30; ++seed) {
    const std::vector<uint8_t> complete = CompleteLengths(20, seed);
    ASSERT_TRUE(table->Build(complete.data()));
    for (size_t s = 0; s < complete.size(); ++s) {
      if (complete[s] < 2) continue;
      SCOPED_TRACE("seed " + std::to_string(seed) + ", symbol " + std::to_string(s) + " of length " +
                   std::to_string(complete[s]));
      std::vector<uint8_t> over = complete;
      --over[s];
      EXPECT_FALSE(table->Build(over.data()));
    }
  }
}

}  // namespace
}  // namespace extraer::rar::detail
