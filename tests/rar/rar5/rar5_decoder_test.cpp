// RAR 5.0 decoder on streams built symbol by symbol.
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/work_meter.h"
#include "rar/decode/unpacker.h"
#include "rar/rar5/format.h"
#include "support/hostile_archives.h"
#include "support/rar5_stream_writer.h"
#include "support/same_bytes.h"
#include "support/unpack_driver.h"

namespace extraer::rar::detail {
namespace {

using testing::Rar5Lengths;
using testing::Rar5StreamWriter;

using Outcome = testing::UnpackOutcome;

constexpr uint64_t kDict = 128 * 1024;

Outcome RunEntry(Unpacker& u, const std::string& packed, uint64_t unpackedSize, bool solid = false,
                 size_t inPiece = 1 << 20, size_t outPiece = 32768, uint64_t dict = kDict, bool failAtEnd = false) {
  return testing::RunUnpacker(u, packed, unpackedSize, solid, inPiece, outPiece, dict, failAtEnd ? "disk on fire" : "");
}

Outcome Decode1(const std::string& packed, uint64_t unpackedSize, size_t inPiece = 1 << 20, size_t outPiece = 32768) {
  auto u = NewRar5Unpacker();
  return RunEntry(*u, packed, unpackedSize, false, inPiece, outPiece);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Random bytes, then long matches of them until about `size` bytes: a
// window filled (or wrapped) for a few bytes of packed data.
void FillCheaply(Rar5StreamWriter& w, size_t size) {
  w.Literals(RandomBytes(4096, 31));
  while (w.Plain().size() + 4098 < size) w.Match(4098, 4096);
}

TEST(Rar5Decoder, LiteralsAndMatchesOfEveryLengthAndDistanceClass) {
  // Each case: a history, then one match. The distances cross the extra-bit
  // classes, the alignment-table boundary (16) and the bonus thresholds
  // (0x100, 0x2000, 0x40000); the lengths cross the length slots.
  struct Case {
    uint32_t length;
    uint64_t distance;
  } cases[] = {
      {2, 1},      {3, 2},        {9, 3},        {10, 4},       {11, 5},        {17, 7},       {40, 8},
      {130, 9},    {255, 16},     {256, 17},     {4, 100},      {5, 0x100},     {6, 0x101},    {7, 0x2000},
      {8, 0x2001}, {4097, 0x300}, {12, 0x40000}, {13, 0x40001}, {300, 0x5A5A5}, {4099, 70000},
  };
  const std::string history = RandomBytes(0x60000, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + " distance " + std::to_string(c.distance));
    Rar5StreamWriter w;
    w.Literals(history);
    w.Match(c.length, c.distance);
    w.Literals("end");
    std::string packed = w.Finish();
    Outcome o = Decode1(packed, w.Plain().size());
    EXPECT_EQ(o.status, UnpackStatus::kEnd);
    EXPECT_BYTES_EQ(o.data, w.Plain());
  }
}

TEST(Rar5Decoder, OverlappingShortDistancesRepeatThePattern) {
  for (uint64_t d = 1; d <= 9; ++d) {
    for (uint32_t len : {2u, 7u, 8u, 9u, 31u, 300u}) {
      SCOPED_TRACE("distance " + std::to_string(d) + " length " + std::to_string(len));
      Rar5StreamWriter w;
      w.Literals("abcdefghi");
      w.Match(len, d);
      w.Literal('!');
      std::string packed = w.Finish();
      Outcome o = Decode1(packed, w.Plain().size());
      EXPECT_EQ(o.status, UnpackStatus::kEnd);
      EXPECT_EQ(o.data, w.Plain());
    }
  }
}

TEST(Rar5Decoder, RepeatedDistancesAndLastLength) {
  Rar5StreamWriter w;
  w.Literals(RandomBytes(5000, 3));
  w.Match(5, 1000);
  w.Match(6, 2000);
  w.Match(7, 3000);
  w.Match(8, 4000);
  w.RepeatMatch(0, 9);    // 4000
  w.RepeatMatch(3, 10);   // 1000 moves to the front
  w.RepeatMatch(2, 300);  // 3000
  w.RepeatMatch(1, 2);    // 1000
  w.RepeatLast();         // 2 bytes at 1000
  w.Match(20, 4);
  w.RepeatLast();
  w.RepeatMatch(3, 4000);
  std::string packed = w.Finish();
  for (size_t outPiece : {size_t{1}, size_t{13}, size_t{32768}}) {
    SCOPED_TRACE(outPiece);
    Outcome o = Decode1(packed, w.Plain().size(), 1 << 20, outPiece);
    EXPECT_EQ(o.status, UnpackStatus::kEnd);
    EXPECT_BYTES_EQ(o.data, w.Plain());
  }
}

TEST(Rar5Decoder, BlocksWithAndWithoutTablesAndAnyInputPieces) {
  // Second block reuses the tables, the third brings sparse ones (zero runs,
  // repeat runs, one missing literal range).
  Rar5Lengths sparse{};
  for (unsigned i = 0; i < 256; ++i) sparse[i] = i < 128 ? 8 : 0;
  for (unsigned i = 256; i < rar5::kMainSymbols; ++i) sparse[i] = 7;  // 128/256 + 50/128 < 1: incomplete, allowed
  for (unsigned i = 0; i < rar5::kDistSlots; ++i) sparse[rar5::kDistLengthsAt + i] = 6;
  for (unsigned i = 0; i < rar5::kLowDistSymbols; ++i) sparse[rar5::kLowDistLengthsAt + i] = 4;
  for (unsigned i = 0; i < rar5::kRepLengthSlots; ++i) sparse[rar5::kRepLengthsAt + i] = 6;
  Rar5StreamWriter w;
  w.Literals("first block ");
  w.Match(30, 6);
  w.EndBlock();
  w.Literals("second block ");
  w.RepeatMatch(0, 12);
  w.EndBlock(&sparse);
  w.Literals("third block");
  w.Match(100, 50);
  std::string packed = w.Finish();
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{1 << 20}}) {
    SCOPED_TRACE(piece);
    Outcome o = Decode1(packed, w.Plain().size(), piece);
    EXPECT_EQ(o.startStatus, UnpackStatus::kOk);
    EXPECT_EQ(o.status, UnpackStatus::kEnd);
    EXPECT_EQ(o.data, w.Plain());
  }
}

TEST(Rar5Decoder, OutputIsCutAtTheDeclaredSizeAndEndsEarlyWhenTheStreamDoes) {
  Rar5StreamWriter w;
  w.Literals("0123456789");
  w.Match(90, 10);
  std::string packed = w.Finish();
  Outcome cut = Decode1(packed, 60);
  EXPECT_EQ(cut.status, UnpackStatus::kEnd);
  EXPECT_EQ(cut.data, w.Plain().substr(0, 60));
  Outcome shortData = Decode1(packed, 200);
  EXPECT_EQ(shortData.status, UnpackStatus::kEnd);
  EXPECT_EQ(shortData.data, w.Plain());
  Outcome unknown = Decode1(packed, kUnknownSize);
  EXPECT_EQ(unknown.status, UnpackStatus::kEnd);
  EXPECT_EQ(unknown.data, w.Plain());
}

TEST(Rar5Decoder, SolidEntryContinuesWindowDistancesAndTables) {
  // One solid stream cut into two entries; the second entry's block carries
  // no tables and its matches reach into the first entry's bytes, once
  // through the inherited most recent distance.
  Rar5StreamWriter w;
  w.Literals(RandomBytes(3000, 11));
  w.Match(40, 2500);
  const size_t firstSize = w.Plain().size();
  w.EndBlock(nullptr, true);
  const size_t cut = w.StreamSize();
  w.Literals("new");
  w.RepeatMatch(0, 50);
  w.Match(100, 3000);
  const std::string packed = w.Finish();
  const std::string first = w.Plain().substr(0, firstSize);
  const std::string second = w.Plain().substr(firstSize);

  for (uint64_t declared : {uint64_t{firstSize}, kUnknownSize}) {
    SCOPED_TRACE(declared);
    auto u = NewRar5Unpacker();
    Outcome a = RunEntry(*u, packed.substr(0, cut), declared);
    EXPECT_EQ(a.status, UnpackStatus::kEnd);
    EXPECT_EQ(a.data, first);
    Outcome b = RunEntry(*u, packed.substr(cut), second.size(), true);
    EXPECT_EQ(b.startStatus, UnpackStatus::kOk);
    EXPECT_EQ(b.status, UnpackStatus::kEnd);
    EXPECT_EQ(b.data, second);

    // The same data as a non-solid entry has no tables to reuse.
    Outcome c = RunEntry(*u, packed.substr(cut), second.size(), false);
    EXPECT_EQ(c.startStatus, UnpackStatus::kCorruptData);
  }
}

TEST(Rar5Decoder, SolidEntryWithALargerDictionaryKeepsTheHistory) {
  // The second entry asks for a larger window than the first had; the new
  // window must carry the old bytes over, wrapped at its own size.
  const size_t kFirstWindow = size_t{8} << 20;
  Rar5StreamWriter w;
  FillCheaply(w, kFirstWindow + 100000);
  w.Literals(RandomBytes(5000, 32));
  const size_t firstSize = w.Plain().size();
  w.EndBlock(nullptr, true);
  const size_t cut = w.StreamSize();
  w.Match(3000, 4500);     // the first entry's last bytes
  w.Match(2000, 1 << 20);  // far back, still inside both windows
  const std::string packed = w.Finish();
  auto u = NewRar5Unpacker();
  Outcome a = RunEntry(*u, packed.substr(0, cut), firstSize);
  ASSERT_EQ(a.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(a.data, w.Plain().substr(0, firstSize));
  Outcome b = RunEntry(*u, packed.substr(cut), w.Plain().size() - firstSize, true, 1 << 20, 32768, uint64_t{16} << 20);
  EXPECT_EQ(b.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(b.data, w.Plain().substr(firstSize));
}

TEST(Rar5Decoder, DistanceBeyondTheWrittenDataIsCorrupt) {
  // Each fault alone (a checked step) and amid plenty of input on both
  // sides, where the decoder's fast loop meets it.
  const std::string pads[] = {"", RandomBytes(4000, 7)};
  for (const std::string& pad : pads) {
    SCOPED_TRACE("padding " + std::to_string(pad.size()));
    const std::string tail = pad.empty() ? "" : RandomBytes(200, 8);
    Rar5StreamWriter w;
    w.Literals(pad + "abc");
    w.Match(4, pad.size() + 4);
    w.Literals(tail);
    Outcome o = Decode1(w.Finish(), kUnknownSize);
    EXPECT_EQ(o.status, UnpackStatus::kCorruptData);
    EXPECT_EQ(o.data, pad + "abc");  // bytes before the fault are still handed out

    // A repeated distance in a fresh stream is zero: corrupt as well.
    Rar5StreamWriter r;
    r.Literals(pad + "abc");
    r.RepeatMatch(0, 3);
    r.Literals(tail);
    EXPECT_EQ(Decode1(r.Finish(), kUnknownSize).status, UnpackStatus::kCorruptData);

    // A non-solid entry may not reach into the previous entry's bytes.
    auto u = NewRar5Unpacker();
    Rar5StreamWriter first;
    first.Literals(pad + "0123456789");
    ASSERT_EQ(RunEntry(*u, first.Finish(), pad.size() + 10).status, UnpackStatus::kEnd);
    Rar5StreamWriter second;
    second.Literals(pad + "x");
    second.Match(5, pad.size() + 8);
    second.Literals(tail);
    EXPECT_EQ(RunEntry(*u, second.Finish(), kUnknownSize).status, UnpackStatus::kCorruptData);
  }
}

TEST(Rar5Decoder, LongMatchesAtTheEdgeOfADecodingPass) {
  // The decoder works in passes of 256 KiB of output; its fast loop runs to
  // a few bytes short of a pass's end, so a long match that starts there is
  // copied past the edge in the loop itself: sound, or with a distance
  // beyond the data (corrupt, the bytes before it still handed out).
  const size_t kPass = size_t{1} << 18;
  for (size_t before : {kPass - 40, kPass - 100, kPass - 4000}) {
    SCOPED_TRACE("match at " + std::to_string(before));
    const std::string prefix = RandomBytes(before, 51);
    Rar5StreamWriter good;
    good.Literals(prefix);
    good.Match(4000, 1000);
    good.Literals(RandomBytes(300, 52));
    Outcome o = Decode1(good.Finish(), good.Plain().size());
    EXPECT_EQ(o.status, UnpackStatus::kEnd);
    EXPECT_BYTES_EQ(o.data, good.Plain());

    Rar5StreamWriter bad;
    bad.Literals(prefix);
    bad.Match(4000, before + 1);
    bad.Literals(RandomBytes(300, 53));
    o = Decode1(bad.Finish(), kUnknownSize);
    EXPECT_EQ(o.status, UnpackStatus::kCorruptData);
    EXPECT_BYTES_EQ(o.data, prefix);
  }
}

TEST(Rar5Decoder, DamagedHeadersAndTablesAreCorrupt) {
  struct Case {
    const char* name;
    std::string packed;
  };
  std::vector<Case> cases;
  {
    Rar5StreamWriter w;
    w.corruptChecksum = true;
    w.Literals("abc");
    cases.push_back({"block header checksum", w.Finish()});
  }
  {
    Rar5StreamWriter w;
    w.repeatFirst = true;
    w.Literals("abc");
    cases.push_back({"repeat with nothing before it", w.Finish()});
  }
  {
    Rar5Lengths over = testing::DefaultRar5Lengths();
    over[0] = over[1] = over[2] = 1;  // three one-bit codes
    Rar5StreamWriter w(over);
    cases.push_back({"over-subscribed main table", w.Finish()});
  }
  {
    // A block of size-field width 4 does not exist.
    std::string s = "\x18";
    s += static_cast<char>(0x5A ^ 0x18);
    s += std::string(8, '\0');
    cases.push_back({"four size bytes", s});
  }
  {
    // First block without tables.
    std::string s;
    s += '\x47';  // last block, 8 bits in the last byte, one size byte
    s += static_cast<char>(0x5A ^ 0x47 ^ 0x01);
    s += '\x01';
    s += '\x00';
    cases.push_back({"no tables", s});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Decode1(c.packed, kUnknownSize);
    EXPECT_EQ(o.startStatus, UnpackStatus::kCorruptData);
  }
}

TEST(Rar5Decoder, EveryTruncationIsDataExhausted) {
  // Every cut runs out of data, so every cut is data exhausted, never
  // corrupt: a step that read past the data decoded zeros, whatever they
  // looked like. In the second stream zeros are a match far beyond the
  // data (main code 00 a match, distance code 0 the last slot), which a
  // step checked for its distance before the input once reported as
  // corrupt data.
  Rar5Lengths farZeros = testing::DefaultRar5Lengths();
  for (unsigned i = 0; i < rar5::kMainSymbols; ++i) farZeros[i] = i == rar5::kSymNewDist ? 2 : 9;
  for (unsigned i = 0; i < rar5::kDistSlots; ++i)
    farZeros[rar5::kDistLengthsAt + i] = i == rar5::kDistSlots - 1 ? 1 : 7;
  for (const Rar5Lengths& lengths : {testing::DefaultRar5Lengths(), farZeros}) {
    Rar5StreamWriter w(lengths);
    w.Literals("truncate me, truncate me again");
    w.Match(20, 13);
    w.Filter(2, 10, 1);
    w.Literals(std::string("\xE8\x01\x02\x03\x04\xE8\x00\x00\x00\x00", 10));
    w.EndBlock();
    w.RepeatMatch(0, 7);
    w.Literals("tail");
    const std::string packed = w.Finish();
    Outcome whole = Decode1(packed, kUnknownSize);
    ASSERT_EQ(whole.status, UnpackStatus::kEnd);
    for (size_t n = 0; n < packed.size(); ++n) {
      SCOPED_TRACE("cut at " + std::to_string(n) + " of " + std::to_string(packed.size()));
      for (size_t piece : {size_t{1}, size_t{1 << 20}}) {
        Outcome o = Decode1(packed.substr(0, n), kUnknownSize, piece);
        UnpackStatus s = o.startStatus != UnpackStatus::kOk ? o.startStatus : o.status;
        EXPECT_EQ(s, UnpackStatus::kDataExhausted);
        EXPECT_TRUE(whole.data.compare(0, o.data.size(), o.data) == 0);
      }
    }
  }
}

TEST(Rar5Decoder, SourceFailureIsAnInputError) {
  Rar5StreamWriter w;
  w.Literals(RandomBytes(1000, 5));
  std::string packed = w.Finish();
  auto u = NewRar5Unpacker();
  Outcome o = RunEntry(*u, packed.substr(0, 400), kUnknownSize, false, 100, 32768, kDict, true);
  EXPECT_EQ(o.startStatus == UnpackStatus::kOk ? o.status : o.startStatus, UnpackStatus::kInputError);
}

// Filters: the stream carries the encoder-side transform of the data; the
// decoder must hand out the original.
struct FilterCase {
  const char* name;
  unsigned type;
  unsigned channels;
  size_t prefix;  // plain bytes before the filtered block (its file offset)
  std::string original;
};

std::string X86Code() {
  std::string s;
  // Calls and jumps with targets inside and outside the 16 MiB image, both
  // directions, and an opcode in the last four bytes that stays as it is.
  const uint32_t rel[] = {0x10, 0xFFFFFFF0u, 0x00FFFFF0u, 0x7F000000u, 0xFF000000u, 0x100};
  for (int round = 0; round < 3; ++round) {
    for (uint32_t r : rel) {
      s += static_cast<char>(round == 1 ? 0xE9 : 0xE8);
      for (int k = 0; k < 4; ++k) s += static_cast<char>(r >> (8 * k));
      s += "\x90\x90\x55";
    }
  }
  s += "\xE8\x01\x02";
  return s;
}

std::string ArmCode() {
  std::string s;
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t target = i * 0x1234u & 0xFFFFFF;
    s += static_cast<char>(target);
    s += static_cast<char>(target >> 8);
    s += static_cast<char>(target >> 16);
    s += static_cast<char>(i % 3 == 0 ? 0xEB : 0xE1);
  }
  s += "\x01\x02\xEB";  // a partial instruction at the end stays
  return s;
}

std::string Encode(const FilterCase& c) {
  std::string data = c.original;
  auto* bytes = reinterpret_cast<uint8_t*>(data.data());
  uint32_t offset = static_cast<uint32_t>(c.prefix);
  switch (c.type) {
    case 0: return testing::ForwardDelta(data, c.channels);
    case 1: testing::Rar5ForwardE8(bytes, data.size(), offset, false); break;
    case 2: testing::Rar5ForwardE8(bytes, data.size(), offset, true); break;
    case 3: testing::Rar5ForwardArm(bytes, data.size(), offset); break;
  }
  return data;
}

TEST(Rar5Decoder, EachFilterRestoresItsBlock) {
  std::string wave;
  for (int i = 0; i < 3000; ++i) wave += static_cast<char>((i * 7) ^ (i >> 3));
  const FilterCase cases[] = {
      {"E8 at the file start", 1, 0, 0, X86Code()},
      {"E8 further in", 1, 0, 1000, X86Code()},
      {"E8E9", 2, 0, 333, X86Code()},
      {"ARM", 3, 0, 4096, ArmCode()},
      {"delta 1 channel", 0, 1, 5, wave},
      {"delta 3 channels", 0, 3, 0, wave},
      {"delta 4 channels", 0, 4, 77, wave},
      {"delta 8 channels", 0, 8, 0, wave},
      {"delta 32 channels", 0, 32, 100, wave},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prefix = RandomBytes(c.prefix, 9);
    Rar5StreamWriter w;
    // The record comes before the block: part of the prefix lies between them.
    w.Literals(prefix.substr(0, c.prefix / 2));
    w.Filter(static_cast<uint32_t>(c.prefix - c.prefix / 2), static_cast<uint32_t>(c.original.size()), c.type,
             c.channels);
    w.Literals(prefix.substr(c.prefix / 2));
    w.Literals(Encode(c));
    w.Literals("after");
    std::string packed = w.Finish();
    std::string expected = prefix + c.original + "after";
    for (size_t outPiece : {size_t{7}, size_t{32768}}) {
      Outcome o = Decode1(packed, expected.size(), 1 << 20, outPiece);
      EXPECT_EQ(o.status, UnpackStatus::kEnd);
      EXPECT_BYTES_EQ(o.data, expected);
    }
  }
}

TEST(Rar5Decoder, SeveralPendingFiltersAndMatchesOverFilteredBytes) {
  // Two blocks back to back, announced before either is decoded; a match
  // copies the first block's stored (unfiltered) bytes, which the decoder
  // must take from its window, not from the filtered output. A delta block
  // is handed out piece by piece from the window itself, which must then
  // stay as stored until its last piece is out.
  std::string wave;
  for (int i = 0; i < 2000; ++i) wave += static_cast<char>((i * 5) ^ (i >> 2));
  const FilterCase kinds[] = {{"E8", 1, 0, 0, X86Code()}, {"delta", 0, 4, 0, wave}};
  for (FilterCase c : kinds) {
    SCOPED_TRACE(c.name);
    std::string enc1 = Encode(c);
    c.prefix = c.original.size();
    std::string enc2 = Encode(c);
    Rar5StreamWriter w;
    w.Filter(0, static_cast<uint32_t>(enc1.size()), c.type, c.channels);
    w.Filter(static_cast<uint32_t>(enc1.size()), static_cast<uint32_t>(enc2.size()), c.type, c.channels);
    w.Literals(enc1);
    w.Literals(enc2);
    w.Match(static_cast<uint32_t>(enc1.size()), enc1.size() * 2);
    std::string expected = c.original + c.original + enc1;
    std::string packed = w.Finish();
    for (size_t outPiece : {size_t{7}, size_t{32768}}) {
      Outcome o = Decode1(packed, expected.size(), 1 << 20, outPiece);
      EXPECT_EQ(o.status, UnpackStatus::kEnd);
      EXPECT_BYTES_EQ(o.data, expected);
    }
  }
}

TEST(Rar5Decoder, FilterAcrossTheWindowWrap) {
  // The smallest window is 8 MiB; long matches fill it cheaply so that a
  // delta block straddles its end.
  const size_t kWindow = size_t{8} << 20;
  std::string seed = RandomBytes(4096, 21);
  Rar5StreamWriter w;
  w.Literals(seed);
  while (w.Plain().size() + 4098 < kWindow - 1000) w.Match(4098, 4096);
  size_t prefix = w.Plain().size();
  std::string block = RandomBytes(5000, 22);
  std::string enc = testing::ForwardDelta(block, 4);
  w.Filter(0, static_cast<uint32_t>(enc.size()), 0, 4);
  w.Literals(enc);
  w.Match(3000, 2000);  // also copies across the wrap
  std::string expected = w.Plain().substr(0, prefix) + block + w.Plain().substr(prefix + enc.size());
  Outcome o = Decode1(w.Finish(), expected.size());
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  ASSERT_EQ(o.data.size(), expected.size());
  EXPECT_BYTES_EQ(o.data, expected);
}

TEST(Rar5Decoder, ShortMatchesInALaterLapKeepTheHistoryAhead) {
  // In the stream's first lap of the window a short match may write past its
  // end; once the stream wraps, the bytes just past it are the oldest
  // history, which a match one window back reads right after.
  const size_t kWindow = size_t{8} << 20;
  Rar5StreamWriter w;
  FillCheaply(w, kWindow + 5000);
  w.Literals(RandomBytes(300, 32));
  w.Match(3, 200);
  w.Match(20, kWindow - 3);
  w.Match(5, 100);
  w.Match(40, kWindow - 1);
  w.Literals(RandomBytes(5000, 33));  // keeps the matches clear of the input's end
  const std::string expected = w.Plain();
  Outcome o = Decode1(w.Finish(), expected.size());
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  ASSERT_EQ(o.data.size(), expected.size());
  EXPECT_BYTES_EQ(o.data, expected);
}

TEST(Rar5Decoder, AFreshStreamAcrossTheWindowsEndKeepsItsHistory) {
  // A non-solid entry that starts near the end of the window the entry
  // before it filled: its short matches write past their ends over the
  // older entry's bytes (which it can never reach), also right after the
  // wrap, where a source lies on the other side of the window's end.
  const size_t kWindow = size_t{8} << 20;
  Rar5StreamWriter first;
  FillCheaply(first, kWindow - 3000);
  const std::string firstPlain = first.Plain();
  Rar5StreamWriter w;
  w.Literals(RandomBytes(2500, 41));
  for (int i = 0; i < 200; ++i) {
    w.Match(5 + i % 25, 17 + (i * 37) % 2000);
    w.Literals(RandomBytes(1 + i % 3, 42 + i));
  }
  w.Literals(RandomBytes(5000, 43));  // keeps the matches clear of the input's end
  auto u = NewRar5Unpacker();
  Outcome a = RunEntry(*u, first.Finish(), firstPlain.size());
  ASSERT_EQ(a.status, UnpackStatus::kEnd);
  EXPECT_BYTES_EQ(a.data, firstPlain);
  Outcome b = RunEntry(*u, w.Finish(), w.Plain().size());
  EXPECT_EQ(b.status, UnpackStatus::kEnd);
  ASSERT_EQ(b.data.size(), w.Plain().size());
  EXPECT_BYTES_EQ(b.data, w.Plain());
}

TEST(Rar5Decoder, BadFiltersAreCorrupt) {
  struct Case {
    const char* name;
    uint32_t start, length;
    unsigned type;
    bool overlap;
  } cases[] = {
      {"unknown type", 0, 16, 5, false},
      {"block longer than 4 MiB", 0, 0x400001, 1, false},
      {"block beyond the end of the data", 4, 100, 1, false},
      {"overlapping blocks", 0, 16, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rar5StreamWriter w;
    w.Filter(c.start, c.length, c.type);
    if (c.overlap) w.Filter(8, 16, 3);
    w.Literals("0123456789abcdefghijklmnopqrstuvwxyz");
    Outcome o = Decode1(w.Finish(), kUnknownSize);
    EXPECT_EQ(o.status, UnpackStatus::kCorruptData);
  }
}

TEST(Rar5Decoder, AFilterBlockCutByTheDeclaredSizeGivesTheWholeBlocksBytes) {
  // Output stops at the declared size. An x86 or ARM block that runs past
  // it is decoded and filtered only 4 bytes beyond (what an opcode before
  // the size reads), a delta block whole: either way every cut gives the
  // bytes the whole block gives, up to the cut.
  std::string wave;
  for (int i = 0; i < 300; ++i) wave += static_cast<char>((i * 7) ^ (i >> 3));
  const FilterCase cases[] = {
      {"E8", 1, 0, 7, X86Code()},
      {"E8E9", 2, 0, 7, X86Code()},
      {"ARM", 3, 0, 8, ArmCode()},
      {"delta 3 channels", 0, 3, 7, wave},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rar5StreamWriter w;
    w.Literals(RandomBytes(c.prefix, 9));
    w.Filter(0, static_cast<uint32_t>(c.original.size()), c.type, c.channels);
    w.Literals(Encode(c));
    w.Literals("after");
    const std::string packed = w.Finish();
    const Outcome whole = Decode1(packed, kUnknownSize);
    ASSERT_EQ(whole.status, UnpackStatus::kEnd);
    for (size_t n = 0; n <= whole.data.size(); ++n) {
      SCOPED_TRACE("declared " + std::to_string(n));
      const Outcome o = Decode1(packed, n, 1 << 20, 64);
      EXPECT_EQ(o.status, UnpackStatus::kEnd);
      EXPECT_TRUE(o.data == whole.data.substr(0, n));
    }
  }
}

TEST(Rar5Decoder, NothingPastTheDeclaredSizeIsDecodedForOutput) {
  // One byte declared, 4 MiB more coded under one x86 block: the decoder
  // works up to the declared byte (and the match that crosses it) and
  // filters 5 bytes. Before, it decoded and filtered the whole block.
  const std::string packed = testing::Rar5StreamPastDeclaredSize();
  work::counts = {};
  const Outcome o = Decode1(packed, 1);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_EQ(o.data, "a");
  EXPECT_LE(work::counts.decoded, 1u + 4097u);
  EXPECT_LE(work::counts.filtered, 5u);

  // A solid archive's next entry needs the rest in the window: decoded
  // once, without the filter, against the allowance (4 MiB, and 64 bytes
  // for each packed byte).
  auto u = NewRar5Unpacker();
  ASSERT_EQ(RunEntry(*u, packed, 1).data, "a");
  work::counts = {};
  EXPECT_EQ(u->DecodeRest(kUnknownSize).status, UnpackStatus::kEnd);
  EXPECT_GE(work::counts.decoded, (uint64_t{4} << 20) - 4097);
  EXPECT_EQ(work::counts.filtered, 0u);
  Rar5StreamWriter next;
  next.Match(3, 1);
  EXPECT_EQ(RunEntry(*u, next.Finish(), 3, true).data, "aaa");
  // The second rest outruns what is left; the entry after it fails at its
  // start, and so does every later one that would continue the stream.
  EXPECT_EQ(u->DecodeRest(kUnknownSize).status, UnpackStatus::kEnd);
  ASSERT_EQ(RunEntry(*u, packed, 1, true).data, "a");
  EXPECT_EQ(u->DecodeRest(kUnknownSize).status, UnpackStatus::kRestTooLong);
  EXPECT_EQ(RunEntry(*u, packed, 1, true).startStatus, UnpackStatus::kRestTooLong);
  EXPECT_EQ(RunEntry(*u, packed, 1, true).startStatus, UnpackStatus::kRestTooLong);
  // A fresh stream starts over.
  const Outcome fresh = RunEntry(*u, packed, 1, false);
  EXPECT_EQ(fresh.startStatus, UnpackStatus::kOk);
  EXPECT_EQ(fresh.status, UnpackStatus::kEnd);
  EXPECT_EQ(fresh.data, "a");
}

// A filter block in a solid entry's rest that the stream's end cuts off:
// the official decoder leaves those bytes unwritten and hands them out at
// the start of the next entry's output, which no decoder can match, so the
// next entry that continues the stream fails. A block that ends inside the
// stream, or a rest without a block, is an ordinary rest.
TEST(Rar5Decoder, FilterBlockCutByTheEndOfASolidRestFailsTheNextEntry) {
  struct Case {
    const char* name;
    uint32_t blockLength;  // 0: no block
    UnpackStatus rest;
  };
  const Case cases[] = {
      {"block past the stream's end", 64, UnpackStatus::kCorruptData},
      {"block inside the stream", 8, UnpackStatus::kEnd},
      {"no block", 0, UnpackStatus::kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rar5StreamWriter w;
    w.Literals("declared");
    if (c.blockLength != 0) w.Filter(0, c.blockLength, 0);  // delta, one channel
    w.Literals("0123456789abcdef");
    auto u = NewRar5Unpacker();
    ASSERT_EQ(RunEntry(*u, w.Finish(), 8).data, "declared");
    EXPECT_EQ(u->DecodeRest(kUnknownSize).status, c.rest);
    Rar5StreamWriter next;
    next.Match(4, 4);
    const Outcome o = RunEntry(*u, next.Finish(), 4, true);
    if (c.rest == UnpackStatus::kEnd) {
      EXPECT_EQ(o.data, "cdef");
    } else {
      EXPECT_EQ(o.startStatus, c.rest);
    }
  }
}

TEST(Rar5Decoder, HugeDictionaryTouchesOnlyWhatIsWritten) {
  if (sizeof(size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  auto u = NewRar5Unpacker();
  Rar5StreamWriter w;
  w.Literals("small file in a 4 GiB dictionary");
  w.Match(1000, 5);
  Outcome o = RunEntry(*u, w.Finish(), w.Plain().size(), false, 1 << 20, 32768, uint64_t{4} << 30);
  ASSERT_EQ(o.startStatus, UnpackStatus::kOk);
  EXPECT_EQ(o.status, UnpackStatus::kEnd);
  EXPECT_EQ(o.data, w.Plain());
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB

  // More than the format allows is refused before anything is allocated.
  Rar5StreamWriter x;
  x.Literal('a');
  EXPECT_EQ(RunEntry(*u, x.Finish(), 1, false, 1 << 20, 32768, uint64_t{8} << 30).startStatus,
            UnpackStatus::kCorruptData);
}

}  // namespace
}  // namespace extraer::rar::detail
