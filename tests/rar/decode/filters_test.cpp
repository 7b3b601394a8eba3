// The output filters both generations share, on their own. The delta filter
// has a vector path for an even number of channels (2, 4 or 8 at once, and
// larger counts as groups of those); it is checked against the filter's
// byte-by-byte definition at every alignment of source and destination, for
// sizes around the vector width, so that the vector path, its scalar tail
// and the plain path all meet the same definition.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "rar/decode/filters.h"

namespace extraer::rar::detail {
namespace {

// Channel c's differences are stored one channel after the other; output
// byte i of channel c is the previous byte of that channel minus the next
// stored difference.
std::vector<uint8_t> DeltaByDefinition(const uint8_t* src, size_t size, unsigned channels) {
  std::vector<uint8_t> out(size);
  size_t k = 0;
  for (unsigned c = 0; c < channels; ++c) {
    uint8_t prev = 0;
    for (size_t i = c; i < size; i += channels) {
      prev = static_cast<uint8_t>(prev - src[k++]);
      out[i] = prev;
    }
  }
  return out;
}

TEST(UndoDelta, EveryAlignmentMatchesTheDefinition) {
  std::mt19937 rng(9);
  std::vector<uint8_t> src(4096 + 32);
  for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> dst(4096 + 32);
  for (unsigned channels : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 12u, 16u, 24u}) {
    // Sizes: below one vector per channel, at it, one byte either side of
    // whole vectors, and channels that do not divide the size.
    std::vector<size_t> sizes = {0,
                                 1,
                                 channels * 15,
                                 channels * 16,
                                 channels * 16 + 1,
                                 channels * 17 - 1,
                                 channels * 32,
                                 channels * 33,
                                 channels * 100 + 3,
                                 2000};
    for (size_t size : sizes) {
      for (size_t srcAt = 0; srcAt < 16; ++srcAt) {
        for (size_t dstAt = 0; dstAt < 16; ++dstAt) {
          std::fill(dst.begin(), dst.end(), 0xAA);
          UndoDelta(src.data() + srcAt, dst.data() + dstAt, size, channels);
          const std::vector<uint8_t> want = DeltaByDefinition(src.data() + srcAt, size, channels);
          const bool same = std::equal(want.begin(), want.end(), dst.begin() + static_cast<ptrdiff_t>(dstAt));
          // Nothing written outside the block.
          bool clean = true;
          for (size_t i = 0; i < dst.size(); ++i) {
            if ((i < dstAt || i >= dstAt + size) && dst[i] != 0xAA) clean = false;
          }
          if (!same || !clean) {
            ADD_FAILURE() << channels << " channels, " << size << " bytes, source at +" << srcAt << ", destination at +"
                          << dstAt << (same ? ": wrote outside the block" : "");
            return;
          }
        }
      }
    }
  }
}

// The decoder hands a delta block out in pieces as the output buffers come:
// every way of cutting a block (piece lengths that cross the vector groups
// anywhere, single bytes, the whole block at once) and every alignment of
// the source must give the definition's bytes, with nothing written outside
// each piece.
TEST(DeltaStream, PiecesAtEveryAlignmentMatchTheDefinition) {
  std::mt19937 rng(11);
  std::vector<uint8_t> src(1100 + 16);
  for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
  struct Case {
    unsigned channels;
    size_t size;
  };
  // Even counts above 8 go through the vector path in groups of 8, 4 or 2
  // channels, with channels of equal length or one byte apart.
  const Case cases[] = {
      {1, 1000}, {2, 1000}, {2, 31},    {3, 1000},  {4, 1024},  {4, 1000},  {4, 63},    {4, 1026},
      {8, 1024}, {8, 1000}, {8, 127},   {8, 136},   {16, 1000}, {24, 1000}, {24, 1001}, {32, 1024},
      {32, 31},  {4, 0},    {16, 1024}, {24, 1008}, {12, 960},  {6, 996},   {10, 1000}, {30, 1080},
  };

  // Piece lengths: 0 takes the whole block at once; the others repeat.
  const size_t pieces[] = {0, 1, 3, 15, 16, 17, 63, 64, 65, 100, 129, 500};
  std::vector<uint8_t> got;
  for (const Case& tc : cases) {
    for (size_t srcAt = 0; srcAt < 16; ++srcAt) {
      const uint8_t* block = src.data() + srcAt;
      const std::vector<uint8_t> want = DeltaByDefinition(block, tc.size, tc.channels);
      for (size_t piece : pieces) {
        SCOPED_TRACE(testing::Message() << tc.channels << " channels, " << tc.size << " bytes, source at +" << srcAt
                                        << ", pieces of " << piece);
        DeltaStream ds;
        ds.Begin(block, tc.size, tc.channels);
        got.clear();
        size_t done = 0;
        bool clean = true;
        while (done < tc.size) {
          const size_t n = piece == 0 ? tc.size : std::min(piece, tc.size - done);
          // The piece lies between guard bytes that must stay as they are.
          std::vector<uint8_t> buf(n + 32, 0xAA);
          ds.Next(buf.data() + 16, n);
          for (size_t i = 0; i < 16; ++i) clean = clean && buf[i] == 0xAA && buf[16 + n + i] == 0xAA;
          got.insert(got.end(), buf.begin() + 16, buf.begin() + 16 + static_cast<ptrdiff_t>(n));
          done += n;
        }
        ASSERT_TRUE(clean) << "wrote outside a piece";
        ASSERT_EQ(got, want);
      }
    }
  }
}

// The x86 filter turns absolute targets inside the image back into relative
// ones, leaves others alone, and needs the whole operand inside the block.
TEST(UndoX86, RestoresTargetsInsideTheImage) {
  struct Case {
    const char* name;
    uint8_t opcode;
    bool alsoE9;
    size_t at;  // opcode position in a 64-byte block
    uint32_t fileOffset;
    uint32_t offsetMask;
    uint32_t stored;
    uint32_t want;
  } cases[] = {
      // offset = position after the opcode + fileOffset.
      {"positive address below the image size", 0xE8, false, 10, 0, ~0u, 0x1000, 0x1000 - 11},
      {"with the file offset", 0xE8, false, 10, 1000, ~0u, 0x5000, 0x5000 - 1011},
      {"at or beyond the image size: untouched", 0xE8, false, 10, 0, ~0u, kX86ImageSize, kX86ImageSize},
      {"negative, offset brings it to >= 0", 0xE8, false, 20, 200, ~0u, 0xFFFFFF80u, 0xFFFFFF80u + kX86ImageSize},
      {"negative beyond the offset: untouched", 0xE8, false, 20, 100, ~0u, 0xFFFFFF80u, 0xFFFFFF80u},
      {"E9 only when asked", 0xE9, false, 10, 0, ~0u, 0x1000, 0x1000},
      {"E9 asked", 0xE9, true, 10, 0, ~0u, 0x1000, 0x1000 - 11},
      {"offset taken modulo the image", 0xE8, false, 10, kX86ImageSize + 5, kX86ImageSize - 1, 0x1000, 0x1000 - 16},
      {"operand's last byte is the block's last", 0xE8, false, 59, 0, ~0u, 0x1000, 0x1000 - 60},
      {"operand past the block: untouched", 0xE8, false, 60, 0, ~0u, 0x1000, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block(64 + kX86FilterSlack, 0x90);
    block[c.at] = c.opcode;
    uint8_t operand[4];
    StoreLe32(operand, c.stored);
    for (size_t i = 0; i < 4 && c.at + 1 + i < block.size(); ++i) block[c.at + 1 + i] = operand[i];
    const std::vector<uint8_t> before = block;
    UndoX86(block.data(), 64, c.fileOffset, c.alsoE9, c.offsetMask);
    if (c.at + 5 <= 64) {
      EXPECT_EQ(LoadLe32(block.data() + c.at + 1), c.want);
    }
    // Nothing but the operand changes, and nothing past the block.
    for (size_t i = 0; i < block.size(); ++i) {
      if (i >= c.at + 1 && i < c.at + 5 && c.at + 5 <= 64) continue;
      EXPECT_EQ(block[i], before[i]) << "byte " << i;
    }
  }
}

}  // namespace
}  // namespace extraer::rar::detail
