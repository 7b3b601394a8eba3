// The bit reader both decoders share, on its own: every read against a
// plain most-significant-bit-first reading of the same bytes, over input that
// arrives in pieces of several sizes (each piece boundary is a place where a
// refill or resync can go wrong), and the end of the data.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rar/decode/bit_reader.h"
#include "rar/decode/input_buffer.h"
#include "support/memory_stream.h"
#include "support/random_bytes.h"

namespace extraer::rar::detail {
namespace {

using testing::RandomBytes;

// The n bits (0..32) at bit position pos of s, zeros past its end.
uint32_t BitsAt(const std::string& s, uint64_t pos, unsigned n) {
  uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i, ++pos) {
    const size_t byte = static_cast<size_t>(pos >> 3);
    const unsigned bit = byte < s.size() ? (static_cast<uint8_t>(s[byte]) >> (7 - (pos & 7))) & 1 : 0;
    v = (v << 1) | bit;
  }
  return v;
}

// Reads that mix the two ways a decoder takes bits: Need then Take (up to
// 32 bits), Bits (up to 16, with its own Need), and Align; all against the
// reference, until the data is used up. Then reading goes on past the end:
// zeros, and PastEnd once a read went beyond the last real bit.
TEST(BitReader, ReadsEveryWidthAcrossPieces) {
  struct Case {
    const char* name;
    size_t dataBytes;
    size_t piece;
  } cases[] = {
      {"one-byte pieces", 300, 1},
      {"pieces of 7", 300, 7},
      {"pieces across the buffer's refill", InputBuffer::kCapacity + 999, 4093},
      {"all at once", 5000, size_t{1} << 20},
      {"shorter than a load", 5, 3},
      {"empty", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = RandomBytes(c.dataBytes, static_cast<uint32_t>(c.dataBytes));
    testing::MemoryStream stream(data, c.piece);
    InputBuffer in;
    ASSERT_TRUE(in.Reset(&stream));
    BitReader br;
    br.Attach(&in);
    std::mt19937 rng(7);
    uint64_t pos = 0;
    const uint64_t total = uint64_t{data.size()} * 8;
    while (pos < total) {
      const auto kind = static_cast<unsigned>(rng() % 8);
      if (kind == 0) {
        br.Align();
        pos = (pos + 7) & ~uint64_t{7};
        continue;
      }
      if (kind < 4) {
        const auto n = static_cast<unsigned>(rng() % 17);
        ASSERT_EQ(br.Bits(n), BitsAt(data, pos, n)) << "Bits(" << n << ") at bit " << pos;
        pos += n;
      } else {
        const auto n = static_cast<unsigned>(1 + rng() % 32);
        br.Need();
        ASSERT_EQ(br.Take(n), BitsAt(data, pos, n)) << "Take(" << n << ") at bit " << pos;
        pos += n;
      }
      ASSERT_EQ(br.Overran(), pos > total) << "at bit " << pos;
    }
    // Past the end: zeros, and the reader says so at its next check.
    pos = total;
    EXPECT_EQ(br.Bits(16), 0u);
    EXPECT_EQ(br.Bits(16), 0u);
    EXPECT_FALSE(br.Need());
    EXPECT_TRUE(br.PastEnd());
    EXPECT_TRUE(br.Overran());
    EXPECT_FALSE(br.Failed());
  }
}

// The step status of each state the input can be in: everything read was
// data (kOk), a read went past the end (kDataExhausted), the source failed
// (kInputError). Attaching to the next entry's input starts clean: a failed
// source used to stay with the reader, and every later entry of the archive
// then failed as if its own input had.
TEST(BitReader, StepStatusOfEachInputState) {
  const std::string data = RandomBytes(100, 3);
  InputBuffer in;
  BitReader br;
  {
    testing::MemoryStream stream(data, 7);
    ASSERT_TRUE(in.Reset(&stream));
    br.Attach(&in);
    for (int i = 0; i < 50; ++i) br.Bits(16);  // exactly the 800 bits of data
    EXPECT_EQ(br.StepStatus(), UnpackStatus::kOk);
    br.Bits(1);
    EXPECT_EQ(br.StepStatus(), UnpackStatus::kDataExhausted);
  }
  {
    testing::MemoryStream stream(data, 7, "disk on fire");
    ASSERT_TRUE(in.Reset(&stream));
    br.Attach(&in);
    for (int i = 0; i < 60; ++i) br.Bits(16);
    EXPECT_TRUE(br.Failed());
    EXPECT_EQ(br.StepStatus(), UnpackStatus::kInputError);
  }
  testing::MemoryStream next(data, 7);
  ASSERT_TRUE(in.Reset(&next));
  br.Attach(&in);
  EXPECT_EQ(br.Bits(16), BitsAt(data, 0, 16));
  EXPECT_FALSE(br.Failed());
  EXPECT_EQ(br.StepStatus(), UnpackStatus::kOk);
}

// The static Refill and Take a hot loop runs on its own copies: from a cache
// holding any count of bits (0..63), a refill leaves 56 to 63, the bits come
// out in stream order, and the pointer has moved past exactly the whole
// bytes taken. A count carrying table entries in its high bits (a hot loop
// subtracts whole entries) refills by its low six bits alike.
TEST(BitReader, RefillFromEveryCount) {
  std::string data = RandomBytes(32, 11);
  data.append(InputBuffer::kSlack, '\0');
  const auto* base = reinterpret_cast<const uint8_t*>(data.data());
  constexpr size_t kAt = 8;  // bytes already loaded into the cache
  for (unsigned held = 0; held < 64; ++held) {
    for (unsigned carried : {0u, 0x40u * 3, 0xFFFF0000u}) {
      SCOPED_TRACE(std::to_string(held) + " bits held, high bits " + std::to_string(carried));
      const uint64_t first = kAt * 8 - held;  // stream position of the cache's first bit
      uint64_t bits = held == 0 ? 0 : (uint64_t{BitsAt(data, first, 32)} << 32 | BitsAt(data, first + 32, 32));
      if (held < 64) bits &= held == 0 ? 0 : ~uint64_t{0} << (64 - held);
      unsigned count = held + carried;
      const uint8_t* p = base + kAt;
      if (carried != 0) {
        BitReader::Refill<true>(bits, count, p);
      } else {
        BitReader::Refill(bits, count, p);
      }
      count &= 63;
      ASSERT_GE(count, 56u);
      EXPECT_EQ(static_cast<uint64_t>(p - base) * 8 - count, first);
      uint64_t pos = first;
      while (count >= 13) {
        ASSERT_EQ(BitReader::Take(bits, count, 13), BitsAt(data, pos, 13)) << "at bit " << pos;
        pos += 13;
      }
    }
  }
}

// A field that may be empty: every width from 0 to 32, after every other
// width, reads the stream's next bits; width 0 reads 0 and consumes nothing.
TEST(BitCursor, TakeUpTo32ReadsEveryWidthIncludingNone) {
  std::string data = RandomBytes(64, 5);
  data.append(InputBuffer::kSlack, '\0');
  const auto* base = reinterpret_cast<const uint8_t*>(data.data());
  for (unsigned first = 0; first <= 32; ++first) {
    for (unsigned second = 0; second <= 32; ++second) {
      BitCursor c{BitReader{}};
      c.bits = 0;
      c.count = 0;
      c.next = base;
      c.Refill();
      ASSERT_EQ(c.TakeUpTo32(first), BitsAt(data, 0, first)) << first;
      c.Refill();
      ASSERT_EQ(c.TakeUpTo32(second), BitsAt(data, first, second)) << first << " then " << second;
      ASSERT_EQ((c.count & 63) + first + second, (static_cast<unsigned>(c.next - base) * 8))
          << first << " then " << second;
    }
  }
}

}  // namespace
}  // namespace extraer::rar::detail
