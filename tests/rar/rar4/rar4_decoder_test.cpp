// The RAR 1.5-4.x decoder on streams built symbol by symbol.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "rar/decode/unpacker.h"
#include "rar/rar4/format.h"
#include "support/ppmd_h_encoder.h"
#include "support/rar4_stream_writer.h"
#include "support/rar5_stream_writer.h"
#include "support/rar_walk.h"
#include "support/rar_writer.h"
#include "support/same_bytes.h"
#include "support/unpack_driver.h"

// Allocation failure on demand: the nothrow forms of operator new, which the
// decoders use for what they allocate on the heap, fail at the call that
// nothrowFailIn counts down to (from 0; negative: never). Only the decoder
// runs while it is set.
namespace {
int nothrowFailIn = -1;
bool NothrowShouldFail() { return nothrowFailIn >= 0 && nothrowFailIn-- == 0; }
}  // namespace
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return NothrowShouldFail() ? nullptr : ::operator new(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return NothrowShouldFail() ? nullptr : ::operator new[](n);
}

namespace extraer::rar::detail {
namespace {

using testing::Rar4FilterRecord;
using testing::Rar4ForgeProgram;
using testing::Rar4Lengths;
using testing::Rar4ProgramId;
using testing::Rar4StreamWriter;

using Outcome = testing::UnpackOutcome;

constexpr uint64_t kDict = 64 * 1024;
// What an entry's stream may code past its declared size here, as a solid
// archive's reader would allow it.
constexpr uint64_t kRestMax = uint64_t{16} << 20;

// One entry of a solid archive: its rest past the declared size goes into
// the window afterwards, as the reader has it done.
Outcome RunEntry(Unpacker& u, const std::string& packed, uint64_t size, bool solid = false, size_t inPiece = 1 << 20,
                 size_t outPiece = 32768, uint64_t dict = kDict, uint64_t restMax = kRestMax) {
  return testing::RunUnpacker(u, packed, size, solid, inPiece, outPiece, dict, "", restMax);
}

Outcome Decode1(const std::string& packed, uint64_t size, size_t inPiece = 1 << 20, size_t outPiece = 32768,
                uint64_t dict = kDict) {
  auto u = NewRar4Unpacker();
  return RunEntry(*u, packed, size, false, inPiece, outPiece, dict, 0);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// The writer plus what the format says the stream decodes to.
struct Script {
  Rar4StreamWriter w;
  std::string plain;
  uint32_t old[4] = {};
  uint32_t lastLength = 0;

  Script() { w.Tables(Rar4Lengths::Flat()); }

  void Copy(uint32_t length, uint32_t distance) {
    for (uint32_t i = 0; i < length; ++i) plain.push_back(plain[plain.size() - distance]);
  }
  void Push(uint32_t distance) {
    old[3] = old[2];
    old[2] = old[1];
    old[1] = old[0];
    old[0] = distance;
  }
  void Lit(const std::string& s) {
    w.Literals(s);
    plain += s;
  }
  void Match(uint32_t length, uint32_t distance, bool lowRepeat = false) {
    if (lowRepeat) {
      w.MatchLowRepeat(length, distance);
    } else {
      w.Match(length, distance);
    }
    Push(distance);
    lastLength = length;
    Copy(length, distance);
  }
  void Old(unsigned index, uint32_t length) {
    w.OldDistance(index, length);
    uint32_t d = old[index];
    for (unsigned i = index; i > 0; --i) old[i] = old[i - 1];
    old[0] = d;
    lastLength = length;
    Copy(length, d);
  }
  void Repeat() {
    w.RepeatLast();
    Copy(lastLength, old[0]);
  }
  void Short(uint32_t distance) {
    w.ShortDistance(distance);
    Push(distance);
    lastLength = 2;
    Copy(2, distance);
  }
  // Grows the output to exactly n bytes: long matches, then literals.
  void GrowTo(size_t n) {
    while (plain.size() + 255 <= n) Match(255, 997);
    Lit(RandomBytes(n - plain.size(), 99));
  }
  // The next solid entry: a fresh bit stream that continues with the same
  // tables, window and distances.
  size_t NextEntry() {
    w = Rar4StreamWriter();
    w.AssumeTables(Rar4Lengths::Flat());
    return plain.size();
  }
};

TEST(Rar4Decoder, LiteralsMatchesOldDistancesAndRepeats) {
  Script s;
  s.Lit(RandomBytes(1000, 1));
  s.GrowTo(0x50000);  // history for the far distances
  s.Match(3, 1);      // smallest length, slot without extra bits
  s.Match(10, 7);     // length with an extra bit
  s.Match(255, 500);  // longest length slot
  s.Match(40, 0x1FFF);
  s.Match(40, 0x2000);  // one bonus byte from here
  s.Short(1);
  s.Short(5);
  s.Short(256);
  s.Old(0, 2);
  s.Old(3, 9);  // moves the oldest to the front
  s.Old(2, 257);
  s.Repeat();
  s.Match(7, 3);
  s.Repeat();
  s.Match(20, 0x3FFFF);
  s.Match(20, 0x40000);  // two bonus bytes
  s.Match(260, 0x4F000);
  s.Old(1, 30);
  s.Lit("tail");
  s.w.EndOfFile(false);
  const std::string packed = s.w.Finish();

  struct Case {
    size_t inPiece, outPiece;
  } cases[] = {{1 << 20, 32768}, {1, 7}, {3, 1}, {4096, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE("in " + std::to_string(c.inPiece) + " out " + std::to_string(c.outPiece));
    Outcome o = Decode1(packed, s.plain.size(), c.inPiece, c.outPiece, 1 << 20);
    ASSERT_EQ(o.startStatus, UnpackStatus::kOk);
    EXPECT_EQ(o.status, UnpackStatus::kEnd);
    EXPECT_BYTES_EQ(o.data, s.plain);
    size_t i = 0;
    while (i < o.data.size() && i < s.plain.size() && o.data[i] == s.plain[i]) ++i;
    EXPECT_EQ(i, s.plain.size()) << "first difference; sizes " << o.data.size() << " " << s.plain.size();
  }
  // Unknown size: the end-of-file code ends it.
  Outcome o = Decode1(packed, kUnknownSize, 1 << 20, 32768, 1 << 20);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, s.plain);
  // A smaller declared size cuts the output.
  o = Decode1(packed, 1500, 1 << 20, 32768, 1 << 20);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, s.plain.substr(0, 1500));
  // A larger one: the stream ends first, short by the difference.
  o = Decode1(packed, s.plain.size() + 10, 1 << 20, 32768, 1 << 20);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, s.plain);
}

TEST(Rar4Decoder, LowDistanceRepeatCode) {
  Script s;
  s.Lit(RandomBytes(3000, 2));
  s.Match(5, 0x105);        // slot > 9: low bits 4 (0x104 & 15) sent as a symbol
  s.Match(5, 0x215, true);  // low bits 4 again, as the repeat code
  for (int i = 0; i < 15; ++i) s.Match(4, 0x105 + 0x40 * static_cast<uint32_t>(i));  // no low symbol at all
  s.Match(6, 0x333);  // the repeat is used up: low bits sent again
  s.Match(4, 30);     // a near slot in between does not touch the low state
  s.Lit("x");
  s.w.EndOfFile(false);
  Outcome o = Decode1(s.w.Finish(), s.plain.size());
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, s.plain);
}

// Every way a match may be copied: distances that overlap the match by one
// byte up to not at all, lengths around the widths of the wide moves.
TEST(Rar4Decoder, MatchCopiesAtEveryShortDistanceAndLength) {
  Script s;
  s.Lit(RandomBytes(3000, 11));
  const uint32_t lengths[] = {3, 4, 5, 7, 8, 9, 15, 16, 17, 18, 31, 32, 33, 47, 64, 100, 258};
  for (uint32_t d = 1; d <= 40; ++d) {
    for (uint32_t len : lengths) {
      s.Match(len, d);
      s.Lit(std::string(1, static_cast<char>('a' + d % 26)));
    }
    s.Short(d);
    s.Old(1, 2);
    s.Old(1, 6);
    s.Repeat();
  }
  s.Lit("end");
  s.w.EndOfFile(false);
  const std::string packed = s.w.Finish();
  for (size_t outPiece : {size_t{32768}, size_t{7}}) {
    SCOPED_TRACE("out " + std::to_string(outPiece));
    Outcome o = Decode1(packed, s.plain.size(), 1 << 20, outPiece);
    EXPECT_EQ(o.status, UnpackStatus::kEnd);
    EXPECT_BYTES_EQ(o.data, s.plain);
  }
}

// Matches whose source or destination runs over the end of the smallest
// window, near and far.
TEST(Rar4Decoder, MatchesAcrossTheWindowEnd) {
  Script s;
  s.Lit(RandomBytes(3000, 12));
  s.GrowTo((1u << 20) - 700);
  const uint32_t distances[] = {1, 7, 16, 300, 0x40000, (1u << 20) - 10, 997};
  for (int round = 0; round < 3; ++round) {
    for (uint32_t d : distances) {
      s.Match(258, d);
      s.Lit("q");
    }
  }
  s.Match(100, (1u << 20) - 300);
  s.Lit(RandomBytes(5000, 13));
  s.w.EndOfFile(false);
  const std::string packed = s.w.Finish();
  for (size_t outPiece : {size_t{32768}, size_t{4093}}) {
    SCOPED_TRACE("out " + std::to_string(outPiece));
    Outcome o = Decode1(packed, s.plain.size(), 1 << 20, outPiece, 1 << 20);
    EXPECT_EQ(o.status, UnpackStatus::kEnd);
    EXPECT_BYTES_EQ(o.data, s.plain);
  }
}

// Lengths: 'a'..'p' 5 bits, 256 and 271 5 bits, distance slots 0 and 1 one
// bit each; everything else zero.
Rar4Lengths SmallLengths() {
  Rar4Lengths l;
  l.all.assign(rar4::kTableSize, 0);
  for (int c = 'a'; c <= 'p'; ++c) l.all[static_cast<size_t>(c)] = 5;
  l.all[rar4::kSymEndBlock] = 5;
  l.all[rar4::kSymNewDist] = 5;
  l.all[rar4::kNC] = 1;  // the first two distance slots
  l.all[rar4::kNC + 1] = 1;
  return l;
}

TEST(Rar4Decoder, LongCodesAtAnyCacheFillInTheCheckedPath) {
  // A match whose main code (15 bits), length bits (5) and distance code
  // (15) take 35 bits, after runs of one-bit literals that leave the bit
  // cache at every fill level. The entry is shorter than the fast loop's
  // room, so every step is a checked one: each must have the whole match's
  // bits at hand, not just 32.
  Rar4Lengths l;
  l.all.assign(rar4::kTableSize, 0);
  l.all['a'] = 1;
  l.all[rar4::kSymEndBlock] = 2;
  l.all[rar4::kSymNewDist + 24] = 15;  // length slot 24: base 128, 5 extra bits
  l.all[rar4::kNC] = 15;               // distance slot 0: distance 1
  for (uint32_t run = 1; run <= 80; ++run) {
    SCOPED_TRACE(run);
    Rar4StreamWriter w;
    w.Tables(l);
    w.Literals(std::string(run, 'a'));
    w.Match(131, 1);
    w.Literals("a");
    w.EndOfFile(false);
    const std::string plain(run + 132, 'a');
    Outcome o = Decode1(w.Finish(), plain.size());
    EXPECT_EQ(o.status, UnpackStatus::kEnd);
    EXPECT_BYTES_EQ(o.data, plain);
  }
}

TEST(Rar4Decoder, TableRunCodesAndTheBitLengthEscape) {
  // The code-length code itself: one length of 15 (escape with count 0) and
  // a run of ten zeros (escape with count 8).
  std::vector<uint8_t> bl(20, 0);
  bl[1] = 2;
  bl[2] = 15;
  bl[5] = 2;
  bl[16] = 4;
  bl[17] = 3;
  bl[18] = 3;
  bl[19] = 3;
  std::vector<std::pair<int, int>> syms = {
      {19, 97 - 11},            // zeros up to 'a'
      {5, 0},        {17, 4},   // 'a', then 15 repeats
      {19, 127},     {18, 2},   // 138 + 5 zeros
      {5, 0},                   // 256
      {19, 3},                  // 14 zeros
      {5, 0},                   // 271
      {19, 16},                 // 27 zeros
      {1, 0},        {1, 0},    // distance slots 0 and 1
      {19, 47},      {19, 34},  // the rest
  };
  Rar4StreamWriter w;
  w.TablesRaw(syms, SmallLengths(), false, bl);
  w.Literals("abcpab");
  w.Match(3, 2);  // slot 271, distance slot 1
  w.Match(3, 1);  // distance slot 0
  w.EndOfFile(false);
  Outcome o = Decode1(w.Finish(), 12);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_EQ(o.data, "abcpababaaaa");
}

TEST(Rar4Decoder, KeepOldTableSendsDifferences) {
  Rar4Lengths second = Rar4Lengths::Flat();
  for (int c = 'a'; c <= 'z'; ++c) second.all[static_cast<size_t>(c)] = 7;  // different lengths
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "differences" : "absolute");
    Rar4StreamWriter w;
    w.Tables(Rar4Lengths::Flat());
    w.Literals("first ");
    w.NewTablesFollow();
    w.Tables(second, keep);
    w.Literals("second");
    w.EndOfFile(false);
    Outcome o = Decode1(w.Finish(), 12);
    EXPECT_EQ(o.status, UnpackStatus::kEnd);
    EXPECT_EQ(o.data, "first second");
  }
}

TEST(Rar4Decoder, MalformedTablesAreCorrupt) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bitLengths;
    std::vector<std::pair<int, int>> syms;
  } cases[] = {
      // Twenty 1-bit codes over-subscribe the code-length code.
      {"bit-length code", std::vector<uint8_t>(20, 1), {}},
      // A repeat of the previous length with no previous length.
      {"repeat first", std::vector<uint8_t>(20, 5), {{16, 0}}},
      // 300 lengths of 1 over-subscribe the main code.
      {"main code", std::vector<uint8_t>(20, 5), {{1, 0}, {17, 127}, {17, 127}, {17, 23}, {19, 93}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rar4StreamWriter w;
    w.TablesRaw(c.syms, Rar4Lengths::Flat(), false, c.bitLengths);
    w.Bits().Put(0, 32);
    Outcome o = Decode1(w.Finish(), 100);
    EXPECT_EQ(o.startStatus, UnpackStatus::kCorruptData);
  }
}

// A small stream with every kind of LZ step, and where each step ends, so
// that a test can say what every cut of it must decode to.
struct CutStream {
  struct StepEnd {
    size_t bits;   // where the step's last bit ends in the stream
    size_t bytes;  // output decoded once it is read
  };
  Script s;
  std::vector<StepEnd> ends;
  std::string packed;

  CutStream() {
    Mark();  // the tables
    for (char c : RandomBytes(200, 3) + "ab") Lit(c);
    s.Match(30, 100);
    Mark();
    s.Old(0, 5);
    Mark();
    s.Short(2);
    Mark();
    for (char c : std::string("end")) Lit(c);
    s.w.EndOfFile(false);
    packed = s.w.Finish();
  }
  void Mark() { ends.push_back({s.w.Bits().BitCount(), s.plain.size()}); }
  void Lit(char c) {
    s.Lit(std::string(1, c));
    Mark();
  }

  // What the first `cut` bytes hold: the output of the steps wholly inside
  // them, and whether fewer than 8 bits follow the last of those steps (the
  // zero padding of its last byte, where a stream may simply stop).
  struct Cut {
    size_t bytes = 0;
    bool inPadding = false;
  };
  Cut At(size_t cut) const {
    size_t whole = 0;
    while (whole < ends.size() && ends[whole].bits <= cut * 8) ++whole;
    if (whole == 0) return {};
    return {ends[whole - 1].bytes, cut * 8 - ends[whole - 1].bits < 8};
  }
};

UnpackStatus FinalStatus(const Outcome& o) { return o.startStatus != UnpackStatus::kOk ? o.startStatus : o.status; }

// Every cut of the stream, in pieces of several sizes: exactly the bytes of
// the steps wholly inside the cut come out, whatever pieces the input comes
// in. With the size known, the entry ends when those are all its bytes (only
// the end code was cut) and is exhausted otherwise.
TEST(Rar4Decoder, TruncatedStreamsFailCleanly) {
  const CutStream c;
  for (size_t cut = 0; cut < c.packed.size(); ++cut) {
    const CutStream::Cut want = c.At(cut);
    for (size_t inPiece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      for (uint64_t size : {uint64_t{c.s.plain.size()}, kUnknownSize}) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + ", pieces of " + std::to_string(inPiece) +
                     (size == kUnknownSize ? ", unknown size" : ", known size"));
        Outcome o = Decode1(c.packed.substr(0, cut), size, inPiece, 13);
        EXPECT_EQ(o.data.size(), want.bytes);
        EXPECT_BYTES_EQ(o.data, c.s.plain.substr(0, want.bytes));
        if (size == kUnknownSize) continue;  // below
        EXPECT_EQ(FinalStatus(o), want.bytes == c.s.plain.size() ? UnpackStatus::kEnd : UnpackStatus::kDataExhausted);
      }
    }
  }
}

// With the size unknown a stream may simply stop, so a cut within the padding
// after a whole step is a clean end. A cut that leaves a byte or more of an
// unfinished step is not: reporting the end there passes truncated data as
// complete: a match cut a byte or two in, say. The end code cut in its
// first byte is padding like any other step's.
TEST(Rar4Decoder, UnknownSizeEndsCleanlyOnlyInPadding) {
  const CutStream c;
  for (size_t cut = 0; cut < c.packed.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Outcome o = Decode1(c.packed.substr(0, cut), kUnknownSize, 7, 13);
    EXPECT_EQ(FinalStatus(o), c.At(cut).inPadding ? UnpackStatus::kEnd : UnpackStatus::kDataExhausted);
  }
}

// A solid entry with a larger dictionary moves the history into a larger
// window at the same positions: matches reach into the first entry, whose
// data had already wrapped the smaller window.
TEST(Rar4Decoder, SolidEntryGrowsTheWindow) {
  auto u = NewRar4Unpacker();
  Script s;
  s.Lit(RandomBytes(5000, 41));
  s.GrowTo((1u << 20) + 300000);
  s.w.EndOfFile(false);
  Outcome o = RunEntry(*u, s.w.Finish(), s.plain.size(), false, 1 << 20, 32768, 1 << 20);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, s.plain);

  const size_t from = s.NextEntry();
  s.Match(200, (1u << 20) - 5000);
  s.Match(100, 300);
  s.Lit(RandomBytes(3000, 42));
  s.Match(258, (1u << 20) - 10);
  s.w.EndOfFile(false);
  o = RunEntry(*u, s.w.Finish(), s.plain.size() - from, true, 1 << 20, 32768, 4 << 20);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, s.plain.substr(from));
}

TEST(Rar4Decoder, SolidEntriesShareWindowTablesAndDistances) {
  auto u = NewRar4Unpacker();
  Script s;
  s.Lit("the first entry's text, ");
  s.Match(9, 5);
  s.w.EndOfFile(false);  // the next entry keeps these tables
  Outcome o = RunEntry(*u, s.w.Finish(), s.plain.size());
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, s.plain);

  // Second entry: no table block; a match into the first entry, then the
  // old distance and last length carried over.
  size_t from = s.NextEntry();
  s.Match(10, static_cast<uint32_t>(from));
  s.Old(1, 3);  // the first entry's distance 5
  s.Repeat();
  s.Lit("!");
  s.w.EndOfFile(true);  // the third entry starts with new tables
  o = RunEntry(*u, s.w.Finish(), s.plain.size() - from, true);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, s.plain.substr(from));

  // Third entry: tables sent as differences to the previous ones.
  from = s.NextEntry();
  Rar4Lengths other = Rar4Lengths::Flat();
  for (int c = 'a'; c <= 'z'; ++c) other.all[static_cast<size_t>(c)] = 7;
  s.w.Tables(other, true);
  s.Lit("third");
  s.Old(0, 4);
  s.w.EndOfFile(false);
  o = RunEntry(*u, s.w.Finish(), s.plain.size() - from, true);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, s.plain.substr(from));

  // A solid entry whose size is reached before its end code: the decoder
  // still takes the code (asking for new tables) before the next entry.
  from = s.NextEntry();
  s.w.AssumeTables(other);
  s.Lit("four");
  s.w.EndOfFile(true);
  o = RunEntry(*u, s.w.Finish(), 4, true);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_EQ(o.data, "four");
  from = s.NextEntry();
  s.w.Tables(Rar4Lengths::Flat());
  s.Lit("five");
  s.w.EndOfFile(false);
  o = RunEntry(*u, s.w.Finish(), 4, true);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_EQ(o.data, "five");
}

// --- filters ---------------------------------------------------------------

std::vector<uint8_t> Program(const Rar4ProgramId& id) { return Rar4ForgeProgram(id.length, id.crc); }

// A record that makes slot 0 the delta filter, over the next `length` bytes.
Rar4FilterRecord NewDeltaRecord(uint32_t length, uint32_t channels) {
  Rar4FilterRecord rec;
  rec.slot = 0;
  rec.blockLength = length;
  rec.registers = {{0, channels}};
  rec.program = Program(testing::kRar4Delta);
  return rec;
}

// Literal bytes of `raw`, with a filter over them announced first.
std::string FilteredStream(const std::string& prefix, const std::string& raw, const Rar4FilterRecord& rec,
                           const std::string& suffix = "") {
  Rar4StreamWriter w;
  w.Tables(Rar4Lengths::Flat());
  w.Literals(prefix);
  w.Filter(rec.Build());
  w.Literals(raw);
  w.Literals(suffix);
  w.EndOfFile(false);
  return w.Finish();
}

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// The x86 filter by its definition, one byte at a time.
std::string ReferenceE8(std::string d, uint32_t fileOffset, bool alsoE9) {
  for (size_t i = 0; i + 5 <= d.size();) {
    const uint8_t b = static_cast<uint8_t>(d[i]);
    if (b != 0xE8 && !(alsoE9 && b == 0xE9)) {
      ++i;
      continue;
    }
    const uint32_t offset = static_cast<uint32_t>(i + 1) + fileOffset;
    uint32_t addr = 0;
    for (int k = 3; k >= 0; --k) addr = (addr << 8) | static_cast<uint8_t>(d[i + 1 + static_cast<size_t>(k)]);
    if (addr & 0x80000000u) {
      if (((addr + offset) & 0x80000000u) == 0) addr += 0x1000000;
    } else if (addr < 0x1000000) {
      addr -= offset;
    }
    for (int k = 0; k < 4; ++k) d[i + 1 + static_cast<size_t>(k)] = static_cast<char>(addr >> (8 * k));
    i += 5;
  }
  return d;
}

// Encoder side of the pixel predictor: green is subtracted from red and blue,
// then each channel is predicted from left, upper, upper-left.
std::string RgbEncode(const std::string& plain, unsigned width, unsigned posR) {
  const size_t n = plain.size();
  std::vector<uint8_t> pre(plain.begin(), plain.end());
  for (size_t i = posR; i + 2 < n; i += 3) {
    pre[i] = static_cast<uint8_t>(pre[i] - pre[i + 1]);
    pre[i + 2] = static_cast<uint8_t>(pre[i + 2] - pre[i + 1]);
  }
  std::string enc;
  for (unsigned ch = 0; ch < 3; ++ch) {
    unsigned prev = 0;
    for (size_t i = ch; i < n; i += 3) {
      unsigned predicted = prev;
      if (i >= width + 3) {
        int up = pre[i - width], upLeft = pre[i - width - 3];
        int p = static_cast<int>(prev) + up - upLeft;
        int pa = std::abs(p - static_cast<int>(prev)), pb = std::abs(p - up), pc = std::abs(p - upLeft);
        predicted =
            (pa <= pb && pa <= pc) ? prev : (pb <= pc ? static_cast<unsigned>(up) : static_cast<unsigned>(upLeft));
      }
      enc.push_back(static_cast<char>(static_cast<uint8_t>(predicted - pre[i])));
      prev = pre[i];
    }
  }
  return enc;
}

// Encoder side of the adaptive audio predictor: it sees the same decoded
// samples as the decoder, so it can run the same weights.
std::string AudioEncode(const std::string& plain, unsigned channels) {
  std::string enc(plain.size(), '\0');
  size_t src = 0;
  for (unsigned ch = 0; ch < channels; ++ch) {
    int prevByte = 0, prevDelta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
    unsigned dif[7] = {};
    for (size_t i = ch, count = 0; i < plain.size(); i += channels, ++count) {
      d3 = d2;
      d2 = prevDelta - d1;
      d1 = prevDelta;
      int predicted = ((8 * prevByte + k1 * d1 + k2 * d2 + k3 * d3) >> 3) & 0xFF;
      uint8_t out = static_cast<uint8_t>(plain[i]);
      uint8_t cur = static_cast<uint8_t>(predicted - out);
      enc[src++] = static_cast<char>(cur);
      prevDelta = static_cast<int8_t>(out - prevByte);
      prevByte = out;
      int d = static_cast<int8_t>(cur) * 8;
      int cand[7] = {d, d - d1, d + d1, d - d2, d + d2, d - d3, d + d3};
      for (int j = 0; j < 7; ++j) dif[j] += static_cast<unsigned>(std::abs(cand[j]));
      if ((count & 0x1F) == 0) {
        unsigned best = 0, minDif = dif[0];
        for (unsigned j = 1; j < 7; ++j) {
          if (dif[j] < minDif) {
            minDif = dif[j];
            best = j;
          }
        }
        std::fill(dif, dif + 7, 0u);
        if (best == 1 && k1 >= -16) --k1;
        if (best == 2 && k1 < 16) ++k1;
        if (best == 3 && k2 >= -16) --k2;
        if (best == 4 && k2 < 16) ++k2;
        if (best == 5 && k3 >= -16) --k3;
        if (best == 6 && k3 < 16) ++k3;
      }
    }
  }
  return enc;
}

// Sets `count` bits of s (least significant first) at bit bitPos of the
// bundle starting at byte `at`.
void SetBits(std::string& s, size_t at, unsigned bitPos, unsigned count, uint32_t v) {
  for (unsigned i = 0; i < count; ++i) {
    unsigned b = bitPos + i;
    uint8_t& byte = reinterpret_cast<uint8_t&>(s[at + b / 8]);
    byte = static_cast<uint8_t>((byte & ~(1u << (b % 8))) | (((v >> i) & 1) << (b % 8)));
  }
}

// Every standard filter program on a block as the encoder stored it: the
// decoder must hand out the original bytes. The block follows `prefix`
// (filters that depend on the block's place in the output see its size).
TEST(Rar4Decoder, StandardFilters) {
  struct Case {
    std::string name;
    Rar4ProgramId program;
    std::vector<std::pair<int, uint32_t>> registers;
    std::string prefix;
    std::string stored;
    std::string plain;
  };
  std::vector<Case> cases;

  // x86: addresses after E8 (and E9) were made absolute by the encoder; the
  // offset is the position after the opcode byte plus the block's place in
  // the output (4 here, the prefix).
  const std::string x86 = Bytes({0x90, 0xE8, 0x00, 0x10, 0x00, 0x00,  // 0x1000 - (2+4) = 0x0FFA
                                 0xE9, 0x10, 0x00, 0x00, 0x00,        // E9: only for E8E9
                                 0xE8, 0xFE, 0xFF, 0xFF, 0xFF,        // negative, -2 + 16 >= 0: + 16 MiB
                                 0xE8, 0x00, 0x00, 0x00, 0x7F,        // beyond 16 MiB: unchanged
                                 0x00, 0x00, 0x00, 0x00});
  cases.push_back({"E8", testing::kRar4E8, {}, "abcd", x86, Bytes({0x90, 0xE8, 0xFA, 0x0F, 0x00, 0x00, 0xE9, 0x10, 0x00,
                                                                   0x00, 0x00, 0xE8, 0xFE, 0xFF, 0xFF, 0x00, 0xE8, 0x00,
                                                                   0x00, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x00})});
  cases.push_back(
      {"E8E9", testing::kRar4E8E9, {}, "abcd", x86, Bytes({0x90, 0xE8, 0xFA, 0x0F, 0x00, 0x00, 0xE9, 0x05, 0x00,
                                                           0x00, 0x00, 0xE8, 0xFE, 0xFF, 0xFF, 0x00, 0xE8, 0x00,
                                                           0x00, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x00})});

  // Long x86 blocks: opcodes on both sides of every 16-byte boundary, runs of
  // opcodes (the ones inside an address are data), opcodes in the last bytes.
  std::string code = RandomBytes(3001, 31);
  for (size_t i = 10; i < code.size(); i += 37) code[i] = static_cast<char>(i % 2 ? 0xE8 : 0xE9);
  for (size_t i = 1500; i < 1520; ++i) code[i] = static_cast<char>(0xE8);
  for (size_t back : {1, 3, 4, 5, 6}) code[code.size() - back] = static_cast<char>(0xE8);
  cases.push_back({"E8 long", testing::kRar4E8, {}, "xyz", code, ReferenceE8(code, 3, false)});
  cases.push_back({"E8E9 long", testing::kRar4E8E9, {}, "xyz", code, ReferenceE8(code, 3, true)});

  // IA-64: three bundles; the second has template 0x10 (only slot 2 may
  // branch), opcode 5 at bits 124-127 and a 20-bit target at bits 100-119.
  // Targets lose the bundle's index (plus the block offset / 16); the third
  // bundle lies past the processed range.
  std::string bundles(48, '\0');
  for (size_t at : {16, 32}) {
    bundles[at] = 0x10;
    SetBits(bundles, at, 124, 4, 5);
    SetBits(bundles, at, 100, 20, 0x12345);
  }
  std::string itanium = bundles;
  SetBits(itanium, 16, 100, 20, 0x12345 - 1 - 2);  // bundle 1, block at output 32 (32 >> 4 = 2)
  cases.push_back({"Itanium", testing::kRar4Itanium, {}, std::string(32, 'p'), bundles, itanium});

  // Delta: channel counts with and without a wide interleave, block sizes
  // that do and do not divide by the channel count or by 16.
  uint32_t seed = 20;
  for (unsigned channels : {1, 2, 3, 4, 7, 8, 16}) {
    for (uint32_t size : {1, 15, 16, 17, 100, 256, 1000, 4104, 32768}) {
      const std::string plain = RandomBytes(size, ++seed);
      cases.push_back({"delta " + std::to_string(channels) + "x" + std::to_string(size),
                       testing::kRar4Delta,
                       {{0, channels}},
                       "ab",
                       testing::ForwardDelta(plain, channels),
                       plain});
    }
  }

  const unsigned width = 12;  // bytes per row (4 pixels)
  const std::string pixels = RandomBytes(width * 5, 6);
  cases.push_back({"RGB", testing::kRar4Rgb, {{0, width + 3}, {1, 1}}, "", RgbEncode(pixels, width, 1), pixels});

  std::string samples;
  for (int i = 0; i < 400; ++i)
    samples.push_back(static_cast<char>(static_cast<int>(60 * std::sin(i / 7.0)) + (i % 3)));
  cases.push_back({"audio", testing::kRar4Audio, {{0, 2}}, "", AudioEncode(samples, 2), samples});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rar4FilterRecord rec;
    rec.slot = 0;
    rec.blockLength = static_cast<uint32_t>(c.stored.size());
    rec.registers = c.registers;
    rec.program = Program(c.program);
    Outcome o = Decode1(FilteredStream(c.prefix, c.stored, rec, "zz"), c.prefix.size() + c.stored.size() + 2);
    EXPECT_EQ(o.status, UnpackStatus::kEnd);
    EXPECT_BYTES_EQ(o.data, c.prefix + c.plain + "zz");
  }
}

TEST(Rar4Decoder, DeltaFilterAndReuseBySlot) {
  const std::string a = RandomBytes(300, 4);
  const std::string b = RandomBytes(120, 5);
  Rar4StreamWriter w;
  w.Tables(Rar4Lengths::Flat());
  w.Filter(NewDeltaRecord(300, 3).Build());
  w.Literals(testing::ForwardDelta(a, 3));
  // The same program again by "last slot", new length and channel count.
  Rar4FilterRecord again;
  again.blockLength = 120;
  again.registers = {{0, 2}};
  w.Filter(again.Build());
  w.Literals(testing::ForwardDelta(b, 2));
  // A second slot with its own program, then used again by its number,
  // with the length carried over and user data no standard filter reads.
  Rar4FilterRecord third;
  third.slot = 1;
  third.program = Program(testing::kRar4Delta);
  third.blockLength = 10;
  third.registers = {{0, 2}};
  w.Filter(third.Build());
  w.Literals(testing::ForwardDelta("0123456789", 2));
  Rar4FilterRecord byNumber;
  byNumber.slot = 1;
  byNumber.sendLength = false;
  byNumber.registers = {{0, 5}};
  byNumber.withUserData = true;
  byNumber.userData = {1, 2, 3};
  w.Filter(byNumber.Build());
  w.Literals(testing::ForwardDelta("abcdefghij", 5));
  w.EndOfFile(false);
  Outcome o = Decode1(w.Finish(), 440);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, a + b + "0123456789" + "abcdefghij");
}

TEST(Rar4Decoder, FilterBlockAcrossTheWindowWrap) {
  // A delta block straddling the end of the window: 1 MiB less 150 bytes
  // is as close to the end of a 256 KiB window as of a 1 MiB one.
  Script s;
  s.Lit(RandomBytes(997, 7));
  s.GrowTo((1u << 20) - 150);
  const std::string block = RandomBytes(300, 8);
  Rar4FilterRecord rec;
  rec.slot = 0;
  rec.blockStart = 0;
  rec.blockLength = 300;
  rec.registers = {{0, 1}};
  rec.program = Program(testing::kRar4Delta);
  s.w.Filter(rec.Build());
  s.Lit(testing::ForwardDelta(block, 1));
  s.w.EndOfFile(false);
  std::string expect = s.plain.substr(0, s.plain.size() - 300) + block;
  Outcome o = Decode1(s.w.Finish(), expect.size(), 1 << 20, 4096);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, expect);
}

TEST(Rar4Decoder, FilterStartingLaterThanTheRecord) {
  // The block start is relative to the decode position; 258 and more uses
  // the format's shortcut flag.
  const std::string before = RandomBytes(400, 9);
  const std::string block = RandomBytes(64, 10);
  Rar4FilterRecord rec;
  rec.slot = 0;
  rec.blockStart = 400;
  rec.blockLength = 64;
  rec.registers = {{0, 4}};
  rec.program = Program(testing::kRar4Delta);
  Outcome o = Decode1(FilteredStream("", before + testing::ForwardDelta(block, 4), rec, "after"), 469);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, before + block + "after");
}

// A block that starts inside an earlier one can never apply and is dropped
// when the earlier one goes out. With nothing else waiting, the emptied list
// once sent the decoder to run a stale entry past its end (a crash).
TEST(Rar4Decoder, BlockInsideAnEarlierOneIsDropped) {
  const std::string block = RandomBytes(100, 11);
  Rar4StreamWriter w;
  w.Tables(Rar4Lengths::Flat());
  w.Filter(NewDeltaRecord(100, 2).Build());
  Rar4FilterRecord inside;
  inside.blockStart = 50;
  inside.blockLength = 10;
  inside.registers = {{0, 1}};
  w.Filter(inside.Build());
  w.Literals(testing::ForwardDelta(block, 2));
  const std::string whole = w.Finish();
  w.Literals("after");
  w.EndOfFile(false);
  Outcome o = Decode1(w.Finish(), 105);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, block + "after");
  // The data ends with the blocks: no later byte is waiting to go out first.
  o = Decode1(whole, 105);
  EXPECT_EQ(o.status, UnpackStatus::kDataExhausted);
  EXPECT_BYTES_EQ(o.data, block);
}

TEST(Rar4Decoder, UnknownFilterProgramIsCorrupt) {
  std::vector<uint8_t> program = Rar4ForgeProgram(53, 0x12345678);  // right length, wrong CRC
  Rar4FilterRecord rec;
  rec.slot = 0;
  rec.blockLength = 8;
  rec.program = program;
  Outcome o = Decode1(FilteredStream("ab", "cdefghij", rec), 10);
  EXPECT_EQ(o.status, UnpackStatus::kCorruptData);
  // A known program whose check byte is wrong is not recognised either.
  rec.program = Program(testing::kRar4E8);
  rec.program[0] ^= 1;
  o = Decode1(FilteredStream("ab", "cdefghij", rec), 10);
  EXPECT_EQ(o.status, UnpackStatus::kCorruptData);
  // Reusing a slot that was never defined.
  Rar4FilterRecord undefined;
  undefined.slot = 5;
  undefined.blockLength = 4;
  o = Decode1(FilteredStream("ab", "cdefghij", undefined), 10);
  EXPECT_EQ(o.status, UnpackStatus::kCorruptData);
}

// `length` copies of one byte, coded cheaply: a literal, then matches at
// distance 1.
void ByteRun(Rar4StreamWriter& w, uint8_t byte, uint32_t length) {
  w.Literal(byte);
  for (uint32_t left = length - 1; left > 0;) {
    if (left < 3) {
      w.Literal(byte);
      --left;
      continue;
    }
    const uint32_t n = std::min<uint32_t>(left, 255);
    w.Match(n, 1);
    left -= n;
  }
}

// Filter work is bounded by the bytes written. Before, hundreds of filter
// records of a few bytes each on one block each ran over the whole block
// (0.1 s per KB of archive), and blocks whose filtered output is empty were
// filtered without end. Archivers run each block through one filter; a
// chain of two still decodes. When the budget trips, nothing of the failed
// block goes out, filtered or not.
TEST(Rar4Decoder, FilterWorkBeyondItsBudgetIsCorrupt) {
  struct Case {
    const char* name;
    Rar4ProgramId program;
    std::vector<std::pair<int, uint32_t>> registers;
    uint32_t blockLength;
    int filtersPerBlock;
    int blocks;
    bool corrupt;
  } cases[] = {
      {"two E8 filters on one block", testing::kRar4E8, {}, 4000, 2, 1, false},
      {"200 E8 filters on one block", testing::kRar4E8, {}, 200000, 200, 1, true},
      {"100 audio filters on one block", testing::kRar4Audio, {{0, 1}}, 100000, 100, 1, true},
      {"blocks whose filtered output is empty", testing::kRar4E8, {}, 0x40000, 1, 8, true},
  };
  const std::string prefix = "abc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rar4StreamWriter w;
    w.Tables(Rar4Lengths::Flat());
    w.Literals(prefix);
    for (int b = 0; b < c.blocks; ++b) {
      for (int i = 0; i < c.filtersPerBlock; ++i) {
        Rar4FilterRecord rec;  // every one on the block that follows
        if (b == 0 && i == 0) {
          rec.slot = 0;
          rec.program = Program(c.program);
          rec.blockLength = c.blockLength;
        } else {
          rec.sendLength = false;
        }
        rec.registers = c.registers;
        w.Filter(rec.Build());
      }
      ByteRun(w, 0xE8, c.blockLength);
    }
    w.Literals("zz");
    w.EndOfFile(false);
    const uint64_t size = prefix.size() + uint64_t{c.blockLength} * static_cast<uint64_t>(c.blocks) + 2;
    Outcome o = Decode1(w.Finish(), size);
    if (c.corrupt) {
      EXPECT_EQ(o.status, UnpackStatus::kCorruptData);
      EXPECT_BYTES_EQ(o.data, prefix) << o.data.size() << " bytes";
    } else {
      const std::string block(c.blockLength, '\xE8');
      const uint32_t at = static_cast<uint32_t>(prefix.size());
      EXPECT_EQ(o.status, UnpackStatus::kEnd);
      EXPECT_BYTES_EQ(o.data, prefix + ReferenceE8(ReferenceE8(block, at, false), at, false) + "zz");
    }
  }
}

// The allowance is the archive's, not each entry's: a filter told to run
// over far more than its block, then a chain on its output, in entry after
// entry of one byte each, may not spend it again in every one (work without
// output, a small archive taking minutes).
TEST(Rar4Decoder, FilterAllowanceIsSpentOncePerArchive) {
  constexpr uint32_t kRun = 0x30000;
  Rar4StreamWriter w;
  w.Tables(Rar4Lengths::Flat());
  for (int i = 0; i < 8; ++i) {
    Rar4FilterRecord rec;
    rec.blockLength = i == 0 ? 1 : kRun;
    if (i == 0) {
      rec.slot = 0;
      rec.program = Program(testing::kRar4E8);
      rec.registers = {{4, kRun}};
    }
    w.Filter(rec.Build());
  }
  w.Literal('a');
  w.EndOfFile(false);
  const std::string entry = w.Finish();
  auto u = NewRar4Unpacker();
  int ended = 0;
  for (int e = 0; e < 10; ++e) {
    Outcome o = RunEntry(*u, entry, 1);
    if (o.status == UnpackStatus::kEnd) {
      ++ended;
    } else {
      EXPECT_EQ(o.status, UnpackStatus::kCorruptData) << "entry " << e;
    }
  }
  EXPECT_LE(ended, 2);
}

// --- PPMd blocks ------------------------------------------------------------

TEST(Rar4Decoder, PpmdBlockWithEscapesThenLz) {
  const int order = 6;
  testing::PpmdHEncoder enc;
  ASSERT_TRUE(enc.Start(1 << 20, order));
  std::string plain = "ppmd text, ppmd text; ";
  for (char c : plain) enc.Encode(static_cast<uint8_t>(c));
  enc.Encode(2);  // the escape character, then 1: a literal escape byte
  enc.Encode(1);
  plain.push_back('\x02');
  enc.Encode(2);  // escape 5: distance 1, length 4 + 6
  enc.Encode(5);
  enc.Encode(6);
  plain += std::string(10, '\x02');
  enc.Encode(2);  // escape 4: distance 3 bytes + 2, length + 32
  enc.Encode(4);
  enc.Encode(0);
  enc.Encode(0);
  enc.Encode(3);  // distance 5
  enc.Encode(1);  // length 33
  for (int i = 0; i < 33; ++i) plain.push_back(plain[plain.size() - 5]);
  enc.Encode(2);  // escape 0: back to LZ tables
  enc.Encode(0);
  std::vector<uint8_t> coded = enc.Finish();

  Rar4StreamWriter w;
  w.PpmBlock(0x20 | (order - 1), 0, 0, coded);
  w.Tables(Rar4Lengths::Flat());
  w.Literals("lz");
  plain += "lz";
  w.EndOfFile(false);
  Outcome o = Decode1(w.Finish(), plain.size());
  EXPECT_EQ(o.startStatus, UnpackStatus::kOk);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, plain);
}

TEST(Rar4Decoder, PpmdHeaderErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    UnpackStatus expect;
  } cases[] = {
      {"order 1", Bytes({0x80 | 0x20, 0, 0, 0, 0, 0}), UnpackStatus::kCorruptData},
      {"no model yet", Bytes({0x80 | 5, 0, 0, 0, 0}), UnpackStatus::kCorruptData},
      {"cut in the header", Bytes({0x80 | 0x20 | 5}), UnpackStatus::kDataExhausted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Decode1(c.bytes, 10);
    EXPECT_EQ(o.startStatus, c.expect);
  }
}

// --- the declared size -----------------------------------------------------

// An entry whose stream codes more than its declared size before its end
// code: nothing past the size goes out, but in a solid archive the rest goes
// into the window (DecodeRest), its end code says whether new tables start
// the next entry, and the next entry's matches and old distances see it, as
// the official decoder has it. Before, decoding stopped at the declared size
// and the rest was passed over: the next entry read its table block as data
// or copied other bytes.
TEST(Rar4Decoder, LzRestPastTheDeclaredSizeReachesTheWindow) {
  auto u = NewRar4Unpacker();
  Script s;
  s.Lit("the declared part of the first entry, ");
  s.Match(12, 9);
  const size_t declared = s.plain.size();
  s.Lit("REST");
  s.Match(200, 3);
  for (int i = 0; i < 1000; ++i) s.Repeat();  // 200 KB, within the window
  s.w.EndOfFile(true);                        // the next entry starts with new tables
  Outcome o = RunEntry(*u, s.w.Finish(), declared);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, s.plain.substr(0, declared));
  EXPECT_EQ(o.restStatus, UnpackStatus::kEnd);
  EXPECT_EQ(o.restCount, s.plain.size() - declared);

  const size_t from = s.NextEntry();
  s.w = Rar4StreamWriter();
  s.w.Tables(Rar4Lengths::Flat());
  s.Old(0, 6);                                    // the rest's distance 3
  s.Match(20, static_cast<uint32_t>(from - 40));  // the first entry's start: past the rest
  s.Lit("!");
  s.w.EndOfFile(false);
  o = RunEntry(*u, s.w.Finish(), s.plain.size() - from, true);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(o.data, s.plain.substr(from));
}

// The same for PPMd: the symbols past the declared size, up to escape 2, go
// into the window, and the model goes on from after them.
TEST(Rar4Decoder, PpmdRestPastTheDeclaredSizeReachesTheWindowAndModel) {
  const int order = 6;
  testing::PpmdHEncoder enc;
  ASSERT_TRUE(enc.Start(1 << 20, order));
  const std::string first = "a PPMd entry of sixty bytes, then a run it never declared...";
  ASSERT_EQ(first.size(), 60u);
  for (char c : first) enc.Encode(static_cast<uint8_t>(c));
  for (int i = 0; i < 3; ++i) {
    enc.Encode(2);  // escape 5: 259 copies of the last byte
    enc.Encode(5);
    enc.Encode(255);
  }
  enc.Encode(2);  // escape 2: the end of the entry's data
  enc.Encode(2);
  auto u = NewRar4Unpacker();
  Rar4StreamWriter w1;
  w1.PpmBlock(0x20 | (order - 1), 0, 0, enc.Finish());
  Outcome o = RunEntry(*u, w1.Finish(), first.size());
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_TRUE(o.data == first);
  EXPECT_EQ(o.restStatus, UnpackStatus::kEnd);
  EXPECT_EQ(o.restCount, 3u * 259);

  // Second entry: a block that keeps the model, a match of 40 bytes into the
  // first entry's start, past its rest (escape 4: distance 837 = 835 + 2,
  // length 8 + 32), a literal, the end code.
  for (int b : {2, 4, 0, 835 >> 8, 835 & 0xFF, 8, int{'!'}, 2, 2}) enc.Encode(static_cast<uint8_t>(b));
  Rar4StreamWriter w2;
  w2.PpmBlock(order - 1, 0, 0, enc.Finish());
  o = RunEntry(*u, w2.Finish(), 41, true);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_EQ(o.data, first.substr(0, 40) + "!");
  EXPECT_EQ(o.restCount, 0u);

  // Third entry: the model took every symbol before it.
  for (char c : std::string("third")) enc.Encode(static_cast<uint8_t>(c));
  Rar4StreamWriter w3;
  w3.PpmBlock(order - 1, 0, 0, enc.Finish());
  o = RunEntry(*u, w3.Finish(), 5, true);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_EQ(o.data, "third");
}

// An entry that starts afresh has no PPMd model of its own until a block
// restarts one: a block that keeps "the" model would take the one an earlier
// entry's stream left, which also holds that stream's symbols past its
// declared size (the official decoder decodes them even where the archive
// is not solid). Before, such an entry decoded with the model extraer had
// left, and gave other bytes.
TEST(Rar4Decoder, PpmdBlockKeepingAModelOfAnotherStreamIsCorrupt) {
  testing::PpmdHEncoder enc;
  ASSERT_TRUE(enc.Start(1 << 20, 6));
  for (char c : std::string("first")) enc.Encode(static_cast<uint8_t>(c));
  enc.Encode(2);
  enc.Encode(2);
  Rar4StreamWriter w1;
  w1.PpmBlock(0x20 | 5, 0, 0, enc.Finish());
  auto u = NewRar4Unpacker();
  Outcome o = RunEntry(*u, w1.Finish(), 5);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_EQ(o.data, "first");
  for (char c : std::string("next")) enc.Encode(static_cast<uint8_t>(c));
  Rar4StreamWriter w2;
  w2.PpmBlock(5, 0, 0, enc.Finish());
  const std::string packed = w2.Finish();
  o = RunEntry(*u, packed, 4, false);
  EXPECT_EQ(o.startStatus, UnpackStatus::kCorruptData);
  EXPECT_EQ(o.data, "");
}

// How the rest ends: its end code, the allowance running out first (kMore,
// for the reader to fail the next solid entry), or a flaw, which is the next
// solid entry's failure too. A stream that ends without its end code is
// such a flaw: the official decoder goes on decoding bits past the data into
// its window, so the next entry's matches read what no decoder can know
// (before, this rest ended cleanly and the next entry's match gave other
// bytes). The declared part goes out whole in every case, and no filter
// runs past it (a record there only fills the table).
TEST(Rar4Decoder, RestEndsAtItsCodeItsDataOrTheAllowance) {
  const std::string declared = "declared";
  struct Case {
    const char* name;
    std::function<void(Rar4StreamWriter&)> rest;
    uint64_t restMax;
    UnpackStatus expect;
    uint64_t count;  // bytes into the window; ~0: at least restMax
  } cases[] = {
      {"end code",
       [](Rar4StreamWriter& w) {
         w.Literals("more");
         w.EndOfFile(false);
       },
       kRestMax, UnpackStatus::kEnd, 4},
      {"stream ends without its code", [](Rar4StreamWriter& w) { w.Literals("more"); }, kRestMax,
       UnpackStatus::kDataExhausted, 4},
      {"filter record, not run",
       [](Rar4StreamWriter& w) {
         w.Filter(NewDeltaRecord(4, 1).Build());
         w.Literals("more");
         w.EndOfFile(false);
       },
       kRestMax, UnpackStatus::kEnd, 4},
      {"past the allowance",
       [](Rar4StreamWriter& w) {
         w.Match(255, 1);
         for (int i = 0; i < 1000; ++i) w.RepeatLast();
         w.EndOfFile(false);
       },
       10000, UnpackStatus::kMore, ~uint64_t{0}},
      {"a code no table has",
       [](Rar4StreamWriter& w) {
         w.Literals("m");
         w.Bits().Put(0x1FF, 9);  // the flat main table's codes end at 298
         w.Bits().Put(0, 32);
       },
       kRestMax, UnpackStatus::kCorruptData, 1},
      {"data cut inside a match",
       [](Rar4StreamWriter& w) {
         w.Literals("m");
         w.Bits().Put(rar4::kNC - 1, 9);  // the last length slot; its extra bits and distance are cut off
       },
       kRestMax, UnpackStatus::kDataExhausted, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rar4StreamWriter w;
    w.Tables(Rar4Lengths::Flat());
    w.Literals(declared);
    c.rest(w);
    auto u = NewRar4Unpacker();
    Outcome o = RunEntry(*u, w.Finish(), declared.size(), false, 1 << 20, 32768, kDict, c.restMax);
    EXPECT_EQ(o.status, UnpackStatus::kEnd);
    EXPECT_EQ(o.data, declared);
    EXPECT_EQ(o.restStatus, c.expect);
    if (c.count == ~uint64_t{0}) {
      EXPECT_GE(o.restCount, c.restMax);
      EXPECT_LT(o.restCount, c.restMax + 300);
    } else {
      EXPECT_EQ(o.restCount, c.count);
    }
  }
}

// A filter block that runs past the declared size: the output is cut there
// (the official decoder writes the block whole, which the declared size
// forbids), and the window keeps the block's bytes as decoded, unfiltered,
// for the next solid entry: filters change the output, never the window.
TEST(Rar4Decoder, FilterBlockPastTheDeclaredSizeIsCutAndTheWindowKeepsItsBytes) {
  const std::string coded = testing::ForwardDelta("filtered", 1);
  Rar4StreamWriter w;
  w.Tables(Rar4Lengths::Flat());
  w.Literals("ab");
  w.Filter(NewDeltaRecord(8, 1).Build());
  w.Literals(coded);
  w.EndOfFile(false);
  auto u = NewRar4Unpacker();
  Outcome o = RunEntry(*u, w.Finish(), 6);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_EQ(o.data, "abfilt");
  EXPECT_EQ(o.restStatus, UnpackStatus::kEnd);
  Rar4StreamWriter next;
  next.AssumeTables(Rar4Lengths::Flat());
  next.Match(8, 8);
  next.EndOfFile(false);
  o = RunEntry(*u, next.Finish(), 8, true);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_TRUE(o.data == coded);
}

// A filter record shorter than its own fields (here a register value, the
// block length, a program or user data cut off) is corrupt data. Before, the
// fields past its end were read as zeros; the official decoder reads the
// bytes after the record, which no decoder can match. The whole record
// decodes.
TEST(Rar4Decoder, FilterRecordShorterThanItsFieldsIsCorrupt) {
  const std::string raw = RandomBytes(300, 21);
  Rar4FilterRecord withRegisters = NewDeltaRecord(300, 3);
  withRegisters.registers = {{0, 3}, {5, 0x12345}};
  Rar4FilterRecord withUserData = NewDeltaRecord(300, 3);
  withUserData.withUserData = true;
  withUserData.userData = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Rar4FilterRecord& rec : {withRegisters, withUserData}) {
    const std::vector<uint8_t> whole = rec.Build();
    for (size_t cut = 0; cut <= whole.size() - 2; ++cut) {
      SCOPED_TRACE(std::to_string(whole.size()) + " bytes cut by " + std::to_string(cut));
      std::vector<uint8_t> record(whole.begin(), whole.end() - static_cast<ptrdiff_t>(cut));
      Rar4StreamWriter w;
      w.Tables(Rar4Lengths::Flat());
      w.Filter(record);
      w.Literals(testing::ForwardDelta(raw, 3));
      w.EndOfFile(false);
      Outcome o = Decode1(w.Finish(), raw.size());
      if (cut == 0) {
        EXPECT_EQ(o.status, UnpackStatus::kEnd);
        EXPECT_TRUE(o.data == raw);
      } else {
        EXPECT_EQ(o.status, UnpackStatus::kCorruptData);
      }
    }
  }
  // The short record the fuzzing met: three bytes whose register mask
  // announces a value past them.
  Rar4StreamWriter w;
  w.Tables(Rar4Lengths::Flat());
  w.Filter(NewDeltaRecord(4, 1).Build());
  w.Literals("abcd");
  w.Filter({0x10, 0x00, 0x7F, 0xFF});  // last slot, start 0, mask: all seven registers
  w.Literals("efgh");
  w.EndOfFile(false);
  Outcome o = Decode1(w.Finish(), 8);
  EXPECT_EQ(o.status, UnpackStatus::kCorruptData);
}

// A match may reach past the dictionary an entry declares: the format reads
// whatever the window holds there. The official decoder's window is 256 KiB
// for 64 KiB to 256 KiB dictionaries and the dictionary from there up, so a
// far match copies older bytes wrapped around it (or zeros before the
// stream's start). Before, every window was at least 1 MiB, and these
// matches copied other bytes. Each expectation was checked against the
// official decoder; the PPMd far match (escape 4) reads the same window.
std::string FarMatches(uint64_t dict, std::string* plain, bool ppmd) {
  const uint64_t window = std::max<uint64_t>(dict, 0x40000);
  *plain = RandomBytes(600000, 31);
  const uint32_t distances[] = {0x40000 + 100, 0x80000 + 100, 0xC0000 + 100, 0x20000 + 77};
  auto copy = [&](uint32_t d, uint32_t length) {
    const uint64_t reach = (d - 1) % window + 1;
    for (uint32_t i = 0; i < length; ++i) {
      const uint64_t pos = plain->size();
      plain->push_back(pos >= reach ? (*plain)[pos - reach] : '\0');
    }
  };
  Rar4StreamWriter w;
  if (ppmd) {
    testing::PpmdHEncoder enc;
    enc.Start(1 << 20, 4);
    for (char c : *plain) {
      enc.Encode(static_cast<uint8_t>(c));
      if (c == 2) enc.Encode(1);  // a literal escape byte
    }
    for (uint32_t d : distances) {
      for (int b : {2, 4, int((d - 2) >> 16), int((d - 2) >> 8 & 0xFF), int((d - 2) & 0xFF), 0}) {
        enc.Encode(static_cast<uint8_t>(b));
      }
      copy(d, 32);
    }
    enc.Encode(2);
    enc.Encode(2);
    w.PpmBlock(0x20 | 3, 0, 0, enc.Finish());
  } else {
    w.Tables(Rar4Lengths::Flat());
    w.Literals(*plain);
    for (uint32_t d : distances) {
      w.Match(20, d);
      copy(d, 20);
    }
    w.EndOfFile(false);
  }
  return w.Finish();
}

TEST(Rar4Decoder, MatchesBeyondASmallDictionaryReadTheOfficialWindow) {
  for (bool ppmd : {false, true}) {
    for (unsigned bits = 0; bits <= 6; ++bits) {
      const uint64_t dict = uint64_t{0x10000} << bits;
      SCOPED_TRACE(std::string(ppmd ? "PPMd" : "LZ") + ", dictionary " + std::to_string(dict >> 10) + " KiB");
      std::string plain;
      const std::string packed = FarMatches(dict, &plain, ppmd);
      Outcome o = Decode1(packed, plain.size(), 1 << 20, 32768, dict);
      EXPECT_EQ(o.status, UnpackStatus::kEnd);
      EXPECT_TRUE(o.data == plain);
    }
  }
}

// --- allocation failure ------------------------------------------------------

// Each heap allocation of the decoder fails in turn (its tables, the PPMd
// state, the filter table and queue): each is reported as no memory, never
// an abort, and with none failing the same stream decodes. Before, the
// tables and filter lists came from plain new, which aborts the process.
TEST(Rar4Decoder, EachAllocationFailureIsNoMemory) {
  testing::PpmdHEncoder enc;
  ASSERT_TRUE(enc.Start(1 << 20, 6));
  for (int b : {int{'p'}, int{'p'}, int{'m'}, int{'d'}, 2, 0}) enc.Encode(static_cast<uint8_t>(b));
  Rar4StreamWriter w;
  w.PpmBlock(0x20 | 5, 0, 0, enc.Finish());
  w.Tables(Rar4Lengths::Flat());
  w.Filter(NewDeltaRecord(6, 2).Build());
  w.Literals(testing::ForwardDelta("filter", 2));
  w.EndOfFile(false);
  const std::string packed = w.Finish();

  int failures = 0;
  for (int k = 0; k < 100; ++k) {
    SCOPED_TRACE(k);
    auto u = NewRar4Unpacker();
    nothrowFailIn = k;
    Outcome o = RunEntry(*u, packed, 10);
    const bool failed = nothrowFailIn < 0;  // the countdown reached its call
    nothrowFailIn = -1;
    if (failed) {
      ++failures;
      EXPECT_TRUE(o.startStatus == UnpackStatus::kNoMemory || o.status == UnpackStatus::kNoMemory);
      continue;
    }
    EXPECT_EQ(o.status, UnpackStatus::kEnd);
    EXPECT_EQ(o.data, "ppmdfilter");
    break;
  }
  EXPECT_GE(failures, 4);
}

// --- through the container -----------------------------------------------

uint32_t CrcOf(const std::string& s) { return Crc32(0, reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// A solid archive of three compressed entries; the first is never read, the
// second only in part, so the reader must decode and discard them to keep
// the window in step.
TEST(Rar4Decoder, SolidArchiveEntriesSkippedUnread) {
  Script s;
  s.Lit(RandomBytes(5000, 11));
  s.Match(200, 4000);
  s.w.EndOfFile(false);
  const std::string plain1 = s.plain;
  const std::string packed1 = s.w.Finish();
  size_t from = s.NextEntry();
  for (int i = 0; i < 12; ++i) s.Match(250, 5100);
  s.Lit("second");
  s.w.EndOfFile(false);
  const std::string plain2 = s.plain.substr(from);
  const std::string packed2 = s.w.Finish();
  from = s.NextEntry();
  s.Match(100, static_cast<uint32_t>(from - 10));  // reaches back into the first entry
  s.Old(0, 7);
  s.w.EndOfFile(false);
  const std::string plain3 = s.plain.substr(from);
  const std::string packed3 = s.w.Finish();

  auto file = [](const std::string& name, const std::string& packed, const std::string& plain, bool solid) {
    testing::Rar4FileOptions o;
    o.method = 0x33;
    o.unpVer = 29;
    o.unpSize = plain.size();
    o.crc = CrcOf(plain);
    o.extraFlags = solid ? 0x0010 : 0;
    return testing::Rar4File(name, packed, o);
  };
  const std::string archive = testing::Rar4Marker() + testing::Rar4Main(0x0008) + file("one", packed1, plain1, false) +
                              file("two", packed2, plain2, true) + file("three", packed3, plain3, true) +
                              testing::Rar4End();
  EXPECT_EQ(testing::WalkSolidSkipping(archive, plain2, plain3), testing::kSolidSkipLines);
}

// A compressed entry whose CRC is that of `plain`; `solid` continues the
// entry before it; the dictionary is 64 KiB << dictBits.
std::string Entry4(const std::string& name, const std::string& packed, const std::string& plain, bool solid,
                   unsigned dictBits = 0) {
  testing::Rar4FileOptions o;
  o.method = 0x33;
  o.unpVer = 29;
  o.unpSize = plain.size();
  o.crc = CrcOf(plain);
  o.extraFlags = static_cast<uint16_t>((solid ? 0x0010 : 0) | dictBits << 5);
  return testing::Rar4File(name, packed, o);
}

std::string SolidArchive(const std::string& entries) {
  return testing::Rar4Marker() + testing::Rar4Main(0x0008) + entries + testing::Rar4End();
}

// Shows long data by its size: the CRC has checked it.
std::vector<std::string> WalkShort(const std::string& archive) {
  testing::WalkOptions o;
  o.inPiece = 4096;
  o.outPiece = 1000;
  o.show = [](const std::string& d) { return d.size() <= 40 ? d : std::to_string(d.size()) + " bytes"; };
  return testing::WalkRar(archive, o);
}

// Solid archives whose entries' streams code past their declared sizes, a
// solid entry that grows the dictionary, and an entry that starts afresh
// reaching past its start, with the bytes the official decoder gives for
// each (its CRCs match them). Before, the second entry of each failed: its
// checksum (a match of distance 10 gave other bytes where the official
// decoder gives "0123456789."), or as corrupt data (the next entry's table
// block read as codes).
TEST(Rar4Decoder, SolidRestAndWindowsGiveTheOfficialDecodersBytes) {
  struct Case {
    std::string name;
    std::string archive;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases;
  {
    Rar4StreamWriter one;
    one.Tables(Rar4Lengths::Flat());
    one.Literals("A0123456789");
    one.EndOfFile(false);
    Rar4StreamWriter two;
    two.AssumeTables(Rar4Lengths::Flat());
    two.Match(10, 10);
    two.Literal('.');
    two.EndOfFile(false);
    cases.push_back(
        {"LZ rest",
         SolidArchive(Entry4("one", one.Finish(), "A", false) + Entry4("two", two.Finish(), "0123456789.", true)),
         {"f one =A", "f two =0123456789.", "end"}});
  }
  {
    // The rest's end code asks for new tables; its last distance carries on.
    Rar4StreamWriter one;
    one.Tables(Rar4Lengths::Flat());
    one.Literals("Axyz");
    one.Match(6, 3);
    one.EndOfFile(true);
    Rar4Lengths other = Rar4Lengths::Flat();
    for (int c = '0'; c <= '9'; ++c) other.all[static_cast<size_t>(c)] = 7;
    Rar4StreamWriter two;
    two.Tables(other);
    two.OldDistance(0, 5);
    two.Literal('!');
    two.EndOfFile(false);
    cases.push_back(
        {"LZ rest, new tables after it",
         SolidArchive(Entry4("one", one.Finish(), "A", false) + Entry4("two", two.Finish(), "xyzxy!", true)),
         {"f one =A", "f two =xyzxy!", "end"}});
  }
  {
    testing::PpmdHEncoder enc;
    ASSERT_TRUE(enc.Start(1 << 20, 6));
    const std::string text = "ppmd text that runs past what the entry declares";
    for (char c : text) enc.Encode(static_cast<uint8_t>(c));
    enc.Encode(2);
    enc.Encode(2);
    Rar4StreamWriter one;
    one.PpmBlock(0x20 | 5, 0, 0, enc.Finish());
    // Escape 4: back to the text's start (distance = size - 2 + 2), 32 bytes.
    for (int b : {2, 4, 0, 0, static_cast<int>(text.size()) - 2, 0, int{'.'}, 2, 2}) {
      enc.Encode(static_cast<uint8_t>(b));
    }
    Rar4StreamWriter two;
    two.PpmBlock(5, 0, 0, enc.Finish());
    cases.push_back({"PPMd rest",
                     SolidArchive(Entry4("one", one.Finish(), text.substr(0, 4), false) +
                                  Entry4("two", two.Finish(), text.substr(0, 32) + ".", true)),
                     {"f one =ppmd", "f two =ppmd text that runs past what th.", "end"}});
  }
  {
    // 64 KiB, then 4 MiB: the larger window takes over the last 256 KiB
    // only, so 290 KB back there is nothing but zeros.
    const std::string a = RandomBytes(300000, 9);
    Rar4StreamWriter one;
    one.Tables(Rar4Lengths::Flat());
    one.Literals(a);
    one.EndOfFile(false);
    Rar4StreamWriter two;
    two.AssumeTables(Rar4Lengths::Flat());
    two.Match(10, 200000);
    two.Match(10, 290010);
    two.EndOfFile(false);
    const std::string plain2 = a.substr(100000, 10) + std::string(10, '\0');
    cases.push_back(
        {"dictionary growing",
         SolidArchive(Entry4("one", one.Finish(), a, false, 0) + Entry4("two", two.Finish(), plain2, true, 6)),
         {"f one =300000 bytes", "f two =" + plain2, "end"}});
  }
  {
    // Not solid: the second entry's match reaches 4 bytes past its start,
    // where the official decoder's window holds zeros, not the first
    // entry's "6789".
    Rar4StreamWriter one;
    one.Tables(Rar4Lengths::Flat());
    one.Literals("0123456789");
    one.EndOfFile(false);
    Rar4StreamWriter two;
    two.Tables(Rar4Lengths::Flat());
    two.Literal('x');
    two.Match(5, 5);
    two.EndOfFile(false);
    const std::string plain2("x\0\0\0\0x", 6);
    cases.push_back({"a match past the start of an entry that starts afresh",
                     testing::Rar4Marker() + testing::Rar4Main() + Entry4("one", one.Finish(), "0123456789", false) +
                         Entry4("two", two.Finish(), plain2, false) + testing::Rar4End(),
                     {"f one =0123456789", "f two =" + plain2, "end"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WalkShort(c.archive), c.lines);
  }
}

// An entry of "a" whose stream codes `repeats` times 255 more bytes (a
// match, then the 9-bit repeat code), then its end code.
std::string OverLong(int repeats) {
  Rar4StreamWriter w;
  w.Tables(Rar4Lengths::Flat());
  w.Literal('a');
  w.Match(255, 1);
  for (int i = 0; i < repeats; ++i) w.RepeatLast();
  w.EndOfFile(false);
  return w.Finish();
}

// Past the window that the official decoder writes out before the rest
// goes on, past the archive's allowance for such rests (4 MiB and 64 bytes
// for each archive byte), or on a flaw in a rest, the next entry that continues the
// decoder's state fails at its next-entry call, with its own text for the
// allowance. An entry that starts afresh, a stored one and the end of the
// archive do not need the window and go on.
TEST(Rar4Decoder, SolidRestPastItsAllowanceFailsTheNextSolidEntry) {
  const std::string tooLong = OverLong(40000);  // 10 MB from 45 KB
  const std::string fits = OverLong(1000);      // 255 KB
  Rar4StreamWriter flawed;
  flawed.Tables(Rar4Lengths::Flat());
  flawed.Literals("ab");
  flawed.Bits().Put(0x1FF, 9);  // no code of the flat table
  flawed.Bits().Put(0, 32);
  Rar4StreamWriter next;
  next.AssumeTables(Rar4Lengths::Flat());
  next.Match(5, 1);
  next.EndOfFile(false);
  const std::string nextPacked = next.Finish();
  Rar4StreamWriter fresh;
  fresh.Tables(Rar4Lengths::Flat());
  fresh.Literals("fresh");
  fresh.EndOfFile(false);
  const std::string stored = testing::Rar4File("s", "stored");
  // A single rest this long runs past the point where the official decoder
  // writes the window out and stops the entry: corrupt data before the
  // archive's allowance is reached.
  const std::string tooFar = "next: rar: corrupt compressed data";
  struct Case {
    const char* name;
    std::string entries;
    std::vector<std::string> lines;
  } cases[] = {
      {"too long, then a solid entry",
       Entry4("f1", tooLong, "a", false) + Entry4("f2", nextPacked, "aaaaa", true),
       {"f f1 =a", tooFar}},
      {"too long, a stored entry, a solid one",
       Entry4("f1", tooLong, "a", false) + stored + Entry4("f2", nextPacked, "aaaaa", true),
       {"f f1 =a", "f s =stored", tooFar}},
      {"too long, then an entry that starts afresh",
       Entry4("f1", tooLong, "a", false) + Entry4("f2", fresh.Finish(), "fresh", false),
       {"f f1 =a", "f f2 =fresh", "end"}},
      {"too long, last", Entry4("f1", tooLong, "a", false), {"f f1 =a", "end"}},
      {"within the allowance",
       Entry4("f1", fits, "a", false) + Entry4("f2", nextPacked, "aaaaa", true),
       {"f f1 =a", "f f2 =aaaaa", "end"}},
      {"a flaw in the rest",
       Entry4("f1", flawed.Finish(), "a", false) + Entry4("f2", nextPacked, "bbbbb", true),
       {"f f1 =a", "next: rar: corrupt compressed data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WalkShort(SolidArchive(c.entries)), c.lines);
  }
}

// The stream past the declared size decides how the official decoder writes
// an entry's last waiting filter blocks, and what the next solid entry
// begins with: a block waits until the output is written, which happens
// once the stream ends, and a record that restarts the filter table drops
// it; a block that the stream's end cuts stays unwritten, and its bytes
// open the next entry's output. Before, the restarted entry came out
// filtered (a checksum failure), and the entry after a cut block came out
// with its own bytes (a checksum failure, or other bytes where no CRC
// checks them). Now the first gives the official decoder's bytes, and the
// others fail where no decoder can know the bytes.
TEST(Rar4Decoder, WaitingBlocksAndTheStreamPastTheDeclaredSize) {
  const std::string coded = testing::ForwardDelta("abcdefgh", 1);
  Rar4FilterRecord restart = NewDeltaRecord(4, 1);
  restart.blockStart = 1000;  // never reached: only the table restarts
  Rar4StreamWriter restarted;
  restarted.Tables(Rar4Lengths::Flat());
  restarted.Filter(NewDeltaRecord(8, 1).Build());
  restarted.Literals(coded);
  restarted.Filter(restart.Build());
  restarted.Literals("rest");
  restarted.EndOfFile(false);

  Rar4StreamWriter finished;  // the same without the restart
  finished.Tables(Rar4Lengths::Flat());
  finished.Filter(NewDeltaRecord(8, 1).Build());
  finished.Literals(coded);
  finished.Literals("rest");
  finished.EndOfFile(false);

  Rar4StreamWriter cutInStep;
  cutInStep.Tables(Rar4Lengths::Flat());
  cutInStep.Filter(NewDeltaRecord(8, 1).Build());
  cutInStep.Literals(coded);
  cutInStep.Literals("rest");
  cutInStep.Bits().Put(rar4::kNC - 1, 9);  // a match whose extra bits and distance are cut off

  Rar4StreamWriter cutBlock;
  cutBlock.Tables(Rar4Lengths::Flat());
  cutBlock.Literal('A');
  cutBlock.Filter(NewDeltaRecord(100, 1).Build());
  cutBlock.Literals("0123456789");
  cutBlock.EndOfFile(false);
  Rar4StreamWriter next;
  next.AssumeTables(Rar4Lengths::Flat());
  next.Literals("xyz");
  next.EndOfFile(false);
  const std::string nextPacked = next.Finish();

  auto single = [](const std::string& packed, const std::string& plain) {
    return testing::Rar4Marker() + testing::Rar4Main() + Entry4("one", packed, plain, false) + testing::Rar4End();
  };
  struct Case {
    const char* name;
    std::string archive;
    std::vector<std::string> lines;
  } cases[] = {
      {"a restart past the declared size: the block goes out as decoded",
       single(restarted.Finish(), coded),
       {"f one =" + coded, "end"}},
      {"no restart: the block is filtered", single(finished.Finish(), "abcdefgh"), {"f one =abcdefgh", "end"}},
      // The official decoder goes on into bits past the data: whether they
      // hold a restart is unknown.
      {"the stream past the declared size cut inside a step",
       single(cutInStep.Finish(), "abcdefgh"),
       {"f one =", "read: rar: compressed data ended too soon"}},
      // The official decoder's second entry is "012": the cut block's bytes.
      {"a block cut by the stream's end",
       SolidArchive(Entry4("one", cutBlock.Finish(), "A", false) + Entry4("two", nextPacked, "012", true)),
       {"f one =A", "next: rar: corrupt compressed data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WalkShort(c.archive), c.lines);
  }

  // The longest block a 256 KiB window takes fills it to its margin, with
  // the output held back for it: the end code after it is still read. (The
  // delta filter leaves a block over half its memory as it is.)
  const std::string big = RandomBytes((256 - 1) * 1024, 5);
  Rar4StreamWriter w;
  w.Tables(Rar4Lengths::Flat());
  w.Filter(NewDeltaRecord(static_cast<uint32_t>(big.size()), 1).Build());
  w.Literals(big);
  w.EndOfFile(false);
  const Outcome o = Decode1(w.Finish(), big.size());
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_TRUE(o.data == big);
}

}  // namespace
}  // namespace extraer::rar::detail
