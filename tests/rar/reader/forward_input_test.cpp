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

}  // namespace
}  // namespace extraer::rar::detail
