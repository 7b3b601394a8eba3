// The archive reader's buffered input: a skip gives the same bytes, offset
// and end as reading through, whether the source can pass over bytes
// without reading them or not, and a source that can does not read what a
// long skip passes over.
#include "rar/reader/forward_input.h"

#include <gtest/gtest.h>

#include <string>

#include "support/memory_stream.h"

namespace extraer::rar::detail {
namespace {

using testing::MemoryStream;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) ^ (i >> 9));
  return s;
}

TEST(ForwardInput, SkipsLandWhereReadingThroughWould) {
  constexpr size_t kSize = 1 << 20;
  constexpr size_t kCap = ForwardInput::kCapacity;
  const std::string data = Pattern(kSize);
  struct Case {
    const char* what;
    size_t before;  // bytes read first (they fill the buffer)
    uint64_t skip;
    bool passesEnd;
  } cases[] = {
      {"nothing", 10, 0, false},
      {"within the buffer", 10, 1000, false},
      {"to the buffer's end", 10, kCap - 10, false},
      {"just past the buffer", 10, kCap - 10 + 100, false},
      {"far past the buffer", 10, 5 * kCap + 123, false},
      {"from an empty buffer", 0, 3 * kCap, false},
      {"to the last byte", 10, kSize - 10 - 16, false},
      {"to the end exactly", 10, kSize - 10, false},
      {"one byte past the end", 10, kSize - 10 + 1, true},
      {"16 TiB", 10, uint64_t{16} << 40, true},
  };
  for (const Case& c : cases) {
    for (bool skips : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (skips ? ", source skips" : ", source reads"));
      MemoryStream src(data, 50000);  // pieces that do not line up with the buffer
      if (skips) src.EnableSkips();
      std::unique_ptr<ForwardInput> in = ForwardInput::Create(&src);
      ASSERT_NE(in, nullptr);
      std::string got(c.before, '\0');
      ASSERT_EQ(in->ReadExact(reinterpret_cast<uint8_t*>(got.data()), c.before), Io::kOk);

      Io io = in->Skip(c.skip);
      uint8_t after[16];
      size_t n = 0;
      if (c.passesEnd) {
        EXPECT_EQ(io, Io::kEof);
        // The end stays: nothing more comes.
        EXPECT_EQ(in->ReadSome(after, sizeof after, &n), Io::kEof);
        EXPECT_EQ(n, 0u);
        continue;
      }
      ASSERT_EQ(io, Io::kOk);
      EXPECT_EQ(in->Offset(), c.before + c.skip);
      // What counts as read (it pays for key derivations) is never more than
      // the source delivered: a hole passed over by a seek reads nothing.
      EXPECT_LE(in->BytesRead(), src.Delivered());
      if (!skips) {
        EXPECT_EQ(in->BytesRead(), in->Offset());
      }
      const size_t at = static_cast<size_t>(c.before + c.skip);
      const size_t left = kSize - at;
      Io next = in->ReadExact(after, sizeof after, &n);
      EXPECT_EQ(next, left >= sizeof after ? Io::kOk : Io::kEof);
      ASSERT_EQ(n, std::min(left, sizeof after));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(after), n), data.substr(at, n));
      if (skips && c.skip > 2 * kCap) {
        // What was passed over beyond the buffer was not delivered.
        EXPECT_LT(src.Delivered(), c.before + 2 * kCap + 16);
      }
    }
  }
}

// Reads of every size give the stream's bytes in order; one the size a
// decoder's input buffer asks for, made when the buffer is empty, takes the
// bytes straight from the source instead of filling the buffer (and copying
// out of it).
TEST(ForwardInput, ReadsOfAnySizeKeepTheOrderAndLargeOnesGoStraight) {
  constexpr size_t kSize = 1 << 20;
  const std::string data = Pattern(kSize);
  MemoryStream src(data, 70000);
  std::unique_ptr<ForwardInput> in = ForwardInput::Create(&src);
  ASSERT_NE(in, nullptr);
  constexpr size_t kDecoderRead = (size_t{1} << 16) - 64;
  const size_t sizes[] = {10, kDecoderRead, 100, 40000, kDecoderRead, 1, kDecoderRead, 3 * ForwardInput::kCapacity};
  std::string got;
  std::string buf(3 * ForwardInput::kCapacity, '\0');
  for (size_t i = 0; got.size() < kSize; ++i) {
    const size_t want = sizes[i % std::size(sizes)];
    const uint64_t deliveredBefore = src.Delivered();
    const bool bufferEmpty = in->Offset() == deliveredBefore;
    size_t n = 0;
    ASSERT_EQ(in->ReadSome(reinterpret_cast<uint8_t*>(buf.data()), want, &n), Io::kOk);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, want);
    if (want == kDecoderRead && bufferEmpty) {
      EXPECT_EQ(src.Delivered() - deliveredBefore, n);
    }
    got.append(buf, 0, n);
    EXPECT_EQ(in->Offset(), got.size());
  }
  EXPECT_EQ(got, data);
  size_t n = 0;
  EXPECT_EQ(in->ReadSome(reinterpret_cast<uint8_t*>(buf.data()), 10, &n), Io::kEof);
}

}  // namespace
}  // namespace extraer::rar::detail
