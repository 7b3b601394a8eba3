// PPMd variant H: round trips through the test encoder (which shares the
// model, so these check the coder, the exclusion logic and the model's
// behaviour on many kinds of data, including restarts when memory runs out),
// and hostile input: garbage, truncations and bit flips must fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "rar/decode/input_buffer.h"
#include "rar/rar4/ppmd/decode_symbol.h"
#include "rar/rar4/ppmd/ppmd.h"
#include "support/memory_stream.h"
#include "support/ppmd_h_encoder.h"
#include "support/same_bytes.h"
#include "support/temp_dir.h"

namespace extraer::rar::detail {
namespace {

using testing::MemoryStream;
using testing::PpmdHEncoder;

constexpr size_t kMiB = size_t{1} << 20;

std::string Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the",     "archive", "extractor", "reads",  "every",  "block",
                                       "header",  "and",     "writes",    "files",  "PPMd",   "model",
                                       "context", "symbol",  "escape",    "order",  "memory", "of",
                                       "a",       "with",    "to",        "data\n", "range",  "coder,"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) {
    s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    s += (rng() % 11 == 0) ? ". " : " ";
  }
  s.resize(size);
  return s;
}

std::string Random(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Structured binary: little-endian counters, small deltas, a table of floats
// and runs of zeros, as executables and data files look.
std::string Binary(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  uint32_t counter = 0x401000;
  while (s.size() < size) {
    switch (rng() % 4) {
      case 0:
        for (int i = 0; i < 16; ++i, counter += static_cast<uint32_t>(4 + rng() % 3))
          for (int b = 0; b < 4; ++b) s += static_cast<char>(counter >> (8 * b));
        break;
      case 1: s.append(rng() % 64, '\0'); break;
      case 2:
        for (int i = 0; i < 8; ++i) {
          float f = static_cast<float>(rng() % 1000) / 7.0f;
          s.append(reinterpret_cast<const char*>(&f), sizeof f);
        }
        break;
      default:
        s += "\x55\x8b\xec\x83\xec";
        s += static_cast<char>(rng() % 0x40);
        s += "\xe8";
        break;
    }
  }
  s.resize(size);
  return s;
}

std::string Repetitive(size_t size) {
  std::string unit = "0123456789abcdefghij-repeat-";
  std::string s;
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

std::vector<uint8_t> EncodeAll(const std::string& data, size_t memory, int order, int* restarts = nullptr) {
  PpmdHEncoder enc;
  EXPECT_TRUE(enc.Start(memory, order));
  enc.Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (restarts != nullptr) *restarts = enc.Restarts();
  return enc.Finish();
}

// Decodes `count` symbols; stops at the first failure. Returns the bytes.
std::string DecodeAll(PpmdH& ppmd, const std::vector<uint8_t>& packed, size_t count, InputBuffer& in, MemoryStream& src,
                      bool* failed) {
  EXPECT_TRUE(in.Reset(&src));
  ppmd.StartDecoder(in);
  std::string out;
  out.reserve(count);
  *failed = false;
  for (size_t i = 0; i < count; ++i) {
    int c = ppmd.DecodeChar(in);
    if (c < 0) {
      *failed = true;
      break;
    }
    out += static_cast<char>(c);
  }
  (void)packed;
  return out;
}

// The range coder of the .7z PPMd method: it differs from RAR's, the
// model does not, so the decoder's own symbol loop runs with it.
class Range7zDecoder {
 public:
  explicit Range7zDecoder(const std::string& packed) : packed_(packed) {
    ok_ = Next() == 0;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | Next();
  }
  bool Ok() const { return ok_; }

  bool Scale(uint32_t scale) {
    range_ /= scale;
    return range_ != 0;
  }
  bool Below(uint32_t bound) const { return code_ < range_ * bound; }
  bool Value(uint32_t scale, uint32_t* count) const {
    *count = code_ / range_;
    return *count < scale;
  }
  void Take(uint32_t start, uint32_t size) {
    code_ -= start * range_;
    range_ *= size;
  }
  bool Bin(uint32_t p) {
    const uint32_t bound = (range_ >> ppmd::kTotBits) * p;
    if (code_ < bound) {
      range_ = bound;
      return true;
    }
    code_ -= bound;
    range_ -= bound;
    return false;
  }
  bool Normalize() {
    while (range_ < (1u << 24)) {
      code_ = (code_ << 8) | Next();
      range_ <<= 8;
    }
    return true;
  }

 private:
  uint32_t Next() { return pos_ < packed_.size() ? static_cast<uint8_t>(packed_[pos_++]) : 0u; }

  const std::string& packed_;
  size_t pos_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint32_t code_ = 0;
  bool ok_ = false;
};

// Decodes `count` bytes of a .7z PPMd stream with the model and symbol loop
// of the RAR decoder; returns what it got before the first failure.
std::string Decode7zPpmd(const std::string& packed, size_t count, size_t memory, int order) {
  ppmd::Model m;
  if (!m.Allocate(memory) || !m.Start(order)) return {};
  Range7zDecoder rc(packed);
  if (!rc.Ok()) return {};
  std::string out;
  while (out.size() < count) {
    const int c = ppmd::DecodeSymbol(m, rc);
    if (c < 0) break;
    out += static_cast<char>(c);
  }
  return out;
}

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct RoundTripCase {
  const char* name;
  std::string data;
  size_t memory;
  int order;
  bool expectRestart;
};

TEST(PpmdH, RoundTrips) {
  const std::vector<RoundTripCase> cases = {
      {"text order 6", Text(200000, 1), 16 * kMiB, 6, false},
      {"text order 2", Text(100000, 2), 4 * kMiB, 2, false},
      {"text order 16", Text(200000, 3), 16 * kMiB, 16, false},
      {"text order 64", Text(200000, 4), 32 * kMiB, 64, false},
      {"binary order 8", Binary(300000, 5), 16 * kMiB, 8, false},
      {"binary order 25", Binary(200000, 6), 16 * kMiB, 25, false},
      {"random order 4", Random(200000, 7), 16 * kMiB, 4, false},
      {"random order 12", Random(100000, 8), 16 * kMiB, 12, false},
      {"repetitive order 8", Repetitive(kMiB), 8 * kMiB, 8, false},
      {"repetitive order 64", Repetitive(kMiB), 8 * kMiB, 64, false},
      {"one byte value", std::string(500000, 'x'), kMiB, 4, false},
      {"all byte values",
       [] {
         std::string s;
         for (int r = 0; r < 64; ++r)
           for (int i = 0; i < 256; ++i) s += static_cast<char>(i ^ r);
         return s;
       }(),
       kMiB, 5, false},
      {"empty", std::string(), kMiB, 6, false},
      {"text restarts in 1 MiB", Text(3 * kMiB / 2, 9), kMiB, 32, true},
      {"binary restarts in 1 MiB", Binary(3 * kMiB / 2, 10), kMiB, 16, true},
      {"random restarts in 1 MiB", Random(kMiB, 11), kMiB, 6, true},
      {"mixed restarts order 64", Text(kMiB / 2, 12) + Random(kMiB / 2, 13) + Binary(kMiB / 2, 14), kMiB, 64, true},
  };
  PpmdH ppmd;  // one decoder for all cases: memory is reused or replaced
  InputBuffer in;
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    int restarts = 0;
    std::vector<uint8_t> packed = EncodeAll(c.data, c.memory, c.order, &restarts);
    EXPECT_EQ(restarts > 0, c.expectRestart) << restarts;
    ASSERT_TRUE(ppmd.Restart(c.memory, c.order));
    EXPECT_TRUE(ppmd.HasModel());
    MemoryStream src(AsString(packed), 4093);
    bool failed = false;
    std::string out = DecodeAll(ppmd, packed, c.data.size(), in, src, &failed);
    EXPECT_FALSE(failed);
    ASSERT_EQ(out.size(), c.data.size());
    EXPECT_BYTES_EQ(out, c.data);
    // The decoder reads exactly what the encoder wrote.
    EXPECT_EQ(in.Overrun(), 0u);
    EXPECT_EQ(in.Available(), 0u);
  }
}

// A restart with another size keeps the block when the model fits in it.
// Before, every change of size mapped a new block: a stream alternating
// between 255 and 256 MiB models spent 25 s on 800 KB. That a small model
// in a larger block restarts exactly where the encoder's does is checked by
// RoundTrips, whose 1 MiB cases run in the block of an earlier 32 MiB one.
TEST(PpmdH, RestartWithAnotherSizeKeepsTheBlock) {
  ppmd::SubAllocator a;
  ASSERT_TRUE(a.Allocate(256 * kMiB));
  const uint8_t* block = a.Base();
  for (size_t size : {255 * kMiB, 256 * kMiB, kMiB, 256 * kMiB - 4096}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(a.Allocate(size));
    EXPECT_EQ(a.Base(), block);
  }
}

// Streams made by 7zz's PPMd encoder (run as a black box), decoded with our
// model: any difference in statistics, inheritance, SEE, the suballocator's
// free-block handling or the moment of a restart shows up as a wrong byte.
// Small memory and several orders make the model restart many times.
TEST(PpmdH, ModelMatchesAnIndependentEncoder) {
  if (std::system("command -v 7zz >/dev/null 2>&1") != 0) GTEST_SKIP() << "7zz not installed";
  struct Case {
    const char* name;
    std::string data;
    int order;
    int memoryMiB;
  };
  const std::vector<Case> cases = {
      {"text order 6, 16 MiB", Text(400000, 51), 6, 16},
      {"mixed order 2, 1 MiB", Text(300000, 52) + Binary(300000, 53), 2, 1},
      {"mixed order 4, 1 MiB", Binary(400000, 54) + Random(200000, 55) + Text(300000, 56), 4, 1},
      {"mixed order 16, 1 MiB", Text(400000, 57) + Random(300000, 58) + Binary(400000, 59), 16, 1},
      {"mixed order 32, 1 MiB", Random(300000, 60) + Text(500000, 61), 32, 1},
      {"repetitive order 32, 1 MiB", Repetitive(300000) + Text(200000, 62), 32, 1},
  };
  testing::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir.Join("data.bin");
    const std::string archive = dir.Join("data.7z");
    testing::WriteFile(in, c.data);
    std::remove(archive.c_str());
    // No filters, so the single packed stream (right after the 32-byte
    // signature header) is the PPMd stream of the data.
    std::string cmd = "7zz a -bd -mf=off -mhc=off -m0=PPMd:o=" + std::to_string(c.order) +
                      ":mem=" + std::to_string(c.memoryMiB) + "m '" + archive + "' '" + in + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string packed = testing::ReadFile(archive);
    ASSERT_GT(packed.size(), 32u);
    std::string out = Decode7zPpmd(packed.substr(32), c.data.size(), size_t(c.memoryMiB) * kMiB, c.order);
    ASSERT_EQ(out.size(), c.data.size());
    EXPECT_BYTES_EQ(out, c.data);
  }
}

// A decoder that ends leaves its model block to the next one of the process,
// pages full of the old model. Each case here gets a new decoder and so the
// block the case before left (the encoder's model ends in between and may
// take it instead): a model that read a unit before writing it would decode
// differently than on fresh pages.
TEST(PpmdH, ModelOnAnEndedModelsBlockDecodesAlike) {
  struct Case {
    const char* name;
    std::string data;
    size_t memory;
    int order;
  };
  const std::vector<Case> cases = {
      {"text, 8 MiB", Text(300000, 31), 8 * kMiB, 16},
      {"binary, 2 MiB in a larger block", Binary(300000, 32), 2 * kMiB, 8},
      {"random, 1 MiB, restarts", Random(kMiB, 33), kMiB, 6},
      {"text again, 8 MiB", Text(300000, 34), 8 * kMiB, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> packed = EncodeAll(c.data, c.memory, c.order);
    PpmdH ppmd;
    ASSERT_TRUE(ppmd.Restart(c.memory, c.order));
    InputBuffer in;
    MemoryStream src(AsString(packed));
    bool failed = false;
    EXPECT_BYTES_EQ(DecodeAll(ppmd, packed, c.data.size(), in, src, &failed), c.data);
    EXPECT_FALSE(failed);
  }
}

// A block without the reset flag keeps the model and restarts only the range
// coder; the decoder must follow across the coder restarts.
TEST(PpmdH, CoderRestartKeepsModel) {
  const std::string a = Text(50000, 21), b = Binary(40000, 22), c = Text(30000, 23);
  PpmdHEncoder enc;
  ASSERT_TRUE(enc.Start(2 * kMiB, 8));
  std::vector<std::vector<uint8_t>> blocks;
  for (const std::string* part : {&a, &b, &c}) {
    enc.Encode(std::span(reinterpret_cast<const uint8_t*>(part->data()), part->size()));
    blocks.push_back(enc.Finish());
  }
  PpmdH ppmd;
  ASSERT_TRUE(ppmd.Restart(2 * kMiB, 8));
  InputBuffer in;
  size_t k = 0;
  for (const std::string* part : {&a, &b, &c}) {
    SCOPED_TRACE(k);
    MemoryStream src(AsString(blocks[k]));
    bool failed = false;
    EXPECT_BYTES_EQ(DecodeAll(ppmd, blocks[k], part->size(), in, src, &failed), *part);
    EXPECT_FALSE(failed);
    EXPECT_EQ(in.Overrun(), 0u);
    ++k;
  }
}

TEST(PpmdH, RejectsBadParametersAndNeedsAModel) {
  PpmdH ppmd;
  EXPECT_FALSE(ppmd.HasModel());
  InputBuffer in;
  MemoryStream src(std::string(16, '\x12'));
  EXPECT_TRUE(in.Reset(&src));
  EXPECT_EQ(ppmd.DecodeChar(in), -1);  // neither model nor coder yet
  ppmd.StartDecoder(in);
  EXPECT_EQ(ppmd.DecodeChar(in), -1);  // no model yet
  EXPECT_FALSE(ppmd.Restart(kMiB, 1));
  EXPECT_FALSE(ppmd.Restart(kMiB, 256));
  EXPECT_FALSE(ppmd.Restart(257 * kMiB, 6));
  EXPECT_FALSE(ppmd.Restart(0, 6));
  EXPECT_FALSE(ppmd.HasModel());
  EXPECT_TRUE(ppmd.Restart(256 * kMiB, 64));  // the largest the header can ask for
  EXPECT_TRUE(ppmd.HasModel());
}

// A model of order 6 in 1 MiB and its range decoder, started on a packed
// stream in pieces of 333 bytes.
struct StartedPpmd {
  explicit StartedPpmd(const std::string& packed) : src(packed, 333) {}
  bool Start() {
    if (!ppmd.Restart(kMiB, 6) || !in.Reset(&src)) return false;
    ppmd.StartDecoder(in);
    return true;
  }
  MemoryStream src;
  InputBuffer in;
  PpmdH ppmd;
};

// A run decodes the symbols DecodeChar does, one at a time, and stops where
// a caller of DecodeChar would: at the stop byte (consumed, not stored), at
// a symbol that fails, and at the first symbol decoded past the overrun
// limit. Sound, cut and garbage streams, in runs of several lengths.
TEST(PpmdH, DecodeRunStopsWhereDecodeCharWould) {
  const std::string text = Text(60000, 41);
  const std::vector<uint8_t> sound = EncodeAll(text, kMiB, 6);
  const std::vector<uint8_t> cut(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(sound.size() / 2));
  const std::string garbage = Random(6000, 42);
  struct Case {
    const char* name;
    std::string packed;
    int stopByte;
  } cases[] = {
      {"sound, stopping at spaces", AsString(sound), ' '},
      {"sound, a stop byte that never comes", AsString(sound), 0x01},
      {"cut in half: runs into the overrun limit", AsString(cut), 'e'},
      {"garbage: fails", garbage, 'e'},
  };
  constexpr uint64_t kLimit = 4;
  for (const Case& c : cases) {
    for (size_t runLength : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", runs of " + std::to_string(runLength));
      // The reference: DecodeChar and the checks its caller makes.
      std::string want;
      std::string wantStop;
      {
        StartedPpmd ref(c.packed);
        ASSERT_TRUE(ref.Start());
        while (want.size() < text.size() + 100) {
          const int ch = ref.ppmd.DecodeChar(ref.in);
          if (ch < 0) {
            wantStop = "bad";
            break;
          }
          if (ref.in.Overrun() > kLimit) {
            wantStop = "overrun";
            break;
          }
          want += ch == c.stopByte ? std::string("|") : std::string(1, static_cast<char>(ch));
        }
      }
      std::string got;
      std::string gotStop;
      StartedPpmd run(c.packed);
      ASSERT_TRUE(run.Start());
      PpmdH& ppmd = run.ppmd;
      InputBuffer& in = run.in;
      std::vector<uint8_t> buf(runLength);
      while (got.size() < want.size() && gotStop.empty()) {
        const size_t n = std::min(runLength, want.size() - got.size());
        const PpmdH::Run r = ppmd.DecodeRun(in, buf.data(), n, c.stopByte, kLimit);
        ASSERT_LE(r.count, n);
        got.append(reinterpret_cast<const char*>(buf.data()), r.count);
        if (r.stop == PpmdH::RunStop::kFull) {
          ASSERT_EQ(r.count, n);
        } else if (r.stop == PpmdH::RunStop::kStopByte) {
          got += '|';
        } else {
          gotStop = r.stop == PpmdH::RunStop::kBad ? "bad" : "overrun";
        }
      }
      // The reference's last step may have ended the stream, which this
      // loop then meets on its next call.
      if (gotStop.empty() && !wantStop.empty()) {
        const PpmdH::Run r = ppmd.DecodeRun(in, buf.data(), 1, c.stopByte, kLimit);
        EXPECT_EQ(r.count, 0u);
        gotStop = r.stop == PpmdH::RunStop::kBad ? "bad" : r.stop == PpmdH::RunStop::kOverrun ? "overrun" : "other";
      }
      EXPECT_BYTES_EQ(got, want) << got.size() << " bytes against " << want.size();
      EXPECT_EQ(gotStop, wantStop);
    }
  }
}

// Random and patterned garbage under several model shapes: each call ends,
// and nothing reads or writes out of bounds (run under the sanitizers).
TEST(PpmdH, GarbageEndsCleanly) {
  PpmdH ppmd;
  InputBuffer in;
  struct Shape {
    size_t memory;
    int order;
  };
  const Shape shapes[] = {{kMiB, 2}, {kMiB, 6}, {2 * kMiB, 16}, {kMiB, 64}, {kMiB, 255}};
  std::vector<std::string> inputs;
  for (uint32_t seed = 0; seed < 6; ++seed) inputs.push_back(Random(8000, 100 + seed));
  inputs.push_back(std::string(8000, '\0'));
  inputs.push_back(std::string(8000, '\xff'));
  inputs.push_back(Repetitive(8000));
  for (const Shape& shape : shapes) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "order " << shape.order << " input " << i);
      ASSERT_TRUE(ppmd.Restart(shape.memory, shape.order));
      MemoryStream src(inputs[i], 777);
      EXPECT_TRUE(in.Reset(&src));
      ppmd.StartDecoder(in);
      // Past the data the buffer hands out zeros; stop a while after that.
      for (int n = 0; n < 200000 && in.Overrun() < 64; ++n) {
        int c = ppmd.DecodeChar(in);
        ASSERT_LE(c, 255);
        if (c < 0) {
          EXPECT_EQ(ppmd.DecodeChar(in), -1);  // stays failed
          break;
        }
      }
    }
  }
}

// Every truncation of a small stream, and single bit flips in it: decoding
// either fails, or runs out of data (overrun), or yields some bytes, but
// never misbehaves; a truncation never reports more valid data than it has.
TEST(PpmdH, TruncationsAndBitFlips) {
  const std::string data = Text(3000, 31) + Binary(1000, 32);
  std::vector<uint8_t> packed = EncodeAll(data, kMiB, 6);
  ASSERT_GT(packed.size(), 100u);
  PpmdH ppmd;
  InputBuffer in;
  for (size_t len = 0; len <= packed.size(); ++len) {
    SCOPED_TRACE(len);
    ASSERT_TRUE(ppmd.Restart(kMiB, 6));
    std::vector<uint8_t> cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(len));
    MemoryStream src(AsString(cut), 13);
    bool failed = false;
    std::string out = DecodeAll(ppmd, cut, data.size(), in, src, &failed);
    if (len == packed.size()) {
      EXPECT_FALSE(failed);
      EXPECT_EQ(in.Overrun(), 0u);
      EXPECT_BYTES_EQ(out, data);
    } else {
      EXPECT_TRUE(failed || in.Overrun() > 0);
    }
  }
  std::mt19937 rng(33);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<uint8_t> bad = packed;
    bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    ASSERT_TRUE(ppmd.Restart(kMiB, 6));
    MemoryStream src(AsString(bad), 64);
    bool failed = false;
    DecodeAll(ppmd, bad, data.size() + 1000, in, src, &failed);
  }
}

}  // namespace
}  // namespace extraer::rar::detail
