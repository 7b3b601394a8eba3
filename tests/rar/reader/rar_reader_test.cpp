// The RAR container on archives built field by field: marker scan, block walk,
// names, stored data, checksums, volumes and truncation.
#include "rar/rar_reader.h"

#include <functional>

#include <gtest/gtest.h>

#include <algorithm>

#include "common/crc32.h"
#include "rar/reader/names.h"
#include "support/hostile_archives.h"
#include "support/rar5_stream_writer.h"
#include "support/rar_walk.h"
#include "support/rar_writer.h"

namespace extraer::rar {
namespace {

using namespace extraer::testing;
using namespace std::string_literals;

std::vector<std::string> Walk(const std::string& archive, size_t piece = 7) {
  WalkOptions o;
  o.inPiece = piece;
  return WalkRar(archive, o);
}

using Lines = std::vector<std::string>;

TEST(RarReader, MarkerScan) {
  const std::string v4 = Rar4Marker() + Rar4Main() + Rar4File("a", "x") + Rar4End();
  const std::string v5 = Rar5Marker() + Rar5Main() + Rar5File("a", "x") + Rar5End();
  struct Case {
    const char* label;
    std::string archive;
    Lines want;
  } cases[] = {
      {"empty", "", {"create: rar: no RAR marker found"}},
      {"text", "hello, world\n", {"create: rar: no RAR marker found"}},
      {"v4", v4, {"f a =x", "end"}},
      {"v5", v5, {"f a =x", "end"}},
      {"stub before v4", std::string(5000, 'R') + v4, {"f a =x", "end"}},
      {"stub before v5", std::string(1000, 'M') + "Rar!\x1a\x07\x02" + v5, {"f a =x", "end"}},
      {"marker at 1 MiB", std::string(0x100000, 'a') + v4, {"f a =x", "end"}},
      {"marker past the limit", std::string(1052672, 'a') + v4, {"create: rar: no RAR marker found"}},
      {"v5 signature cut", "Rar!\x1a\x07\x01"s, {"create: rar: no RAR marker found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Walk(c.archive, 4096), c.want);
  }
}

TEST(RarReader, Rar4Names) {
  struct Case {
    std::string field;
    bool unicode, version;
    std::string want;
  } cases[] = {
      {"dir\\sub\\a.txt", false, false, "dir/sub/a.txt"},
      {"notes.txt;3", false, true, "notes.txt"},
      {"notes.txt;3", false, false, "notes.txt;3"},
      {"notes.txt;x", false, true, "notes.txt;x"},
      {";3", false, true, ";3"},
      {"a;-1", false, true, "a;-1"},
      {"a;+7", false, true, "a"},
      {"a;99999999999999999999", false, true, "a;99999999999999999999"},
      {"caf\xc3\xa9", true, false, "caf\xc3\xa9"},  // no zero byte: UTF-8 as stored
      {"ab\0"s + "\x01"s, true, false, ""},         // fewer than 2 bytes after zero
      // High byte 0x04, flags 01 01 01 01: four units of low byte + 0x0400.
      {"abcd\0\x04\x55\x10\x11\x12\x13"s, true, false, "\xd0\x90\xd0\x91\xd0\x92\xd0\x93"},
      // Flag 10: a full unit, here a lone high surrogate.
      {"ab\0\x00\x80\x00\xd8"s, true, false, "\xef\xbf\xbd"},
      // Flag 11: run of 2 copied from the byte name; stops at the byte name's length.
      {"xyz\0\x00\xc0\x00"s, true, false, "xy"},
      // Encoded bytes run out early: stop there.
      {"abcdef\0\x00\x00\x41"s, true, false, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(detail::Rar4EntryName(c.field, c.unicode, c.version), c.want);
  }
}

TEST(RarReader, Rar4Walk) {
  const std::string m = Rar4Marker() + Rar4Main();
  Rar4FileOptions dir;
  dir.dir = true;
  Rar4FileOptions badCrc;
  badCrc.crc = 1;
  Rar4FileOptions longer;
  longer.unpSize = 10;
  Rar4FileOptions unknown;
  unknown.unpSize = 0xFFFFFFFF;
  Rar4FileOptions shorter;
  shorter.unpSize = 2;
  shorter.crc = 0x9E83486D;  // CRC-32 of "ab"
  Rar4FileOptions v20;
  v20.method = 0x33;
  v20.unpVer = 20;
  Rar4FileOptions v36 = v20;
  v36.unpVer = 36;
  Rar4FileOptions cut;
  cut.headSizeCut = 3;
  Rar4FileOptions hdrCrc;
  hdrCrc.badHeaderCrc = true;
  Rar4FileOptions splitBefore;
  splitBefore.extraFlags = 0x0001;
  Rar4FileOptions versioned;
  versioned.extraFlags = 0x0800;
  struct Case {
    const char* label;
    std::string archive;
    Lines want;
  } cases[] = {
      {"no entries", m + Rar4End(), {"end"}},
      {"no end block", m + Rar4File("a", "1"), {"f a =1", "end"}},
      {"dir and file",
       m + Rar4File("d", "", dir) + Rar4File("d\\f", "data") + Rar4End(),
       {"d d", "f d/f =data", "end"}},
      {"name ending in / is a file", m + Rar4File("dir/", "q") + Rar4End(), {"f dir/ =q", "end"}},
      {"checksum after the bytes",
       m + Rar4File("a", "hello", badCrc) + Rar4File("b", "x"),
       {"f a =hello", "read: rar: bad file checksum"}},
      {"short data", m + Rar4File("a", "abc", longer), {"f a =abc", "read: rar: data shorter than its declared size"}},
      {"cut at the declared size",
       m + Rar4File("a", "abcdef", shorter) + Rar4File("b", "B"),
       {"f a =ab", "f b =B", "end"}},
      {"unknown size", m + Rar4File("a", "abc", unknown) + Rar4End(), {"f a =abc", "end"}},
      {"version flag", m + Rar4File("v.txt;12", "1", versioned), {"f v.txt =1", "end"}},
      {"old compression",
       m + Rar4File("a", "1") + Rar4File("b", "zz", v20) + Rar4File("c", "1"),
       {"f a =1", "next: rar: unsupported compression method (old RAR compression)"}},
      {"unknown version", m + Rar4File("b", "zz", v36), {"next: rar: unknown compression method"}},
      {"header checksum", m + Rar4File("a", "1", hdrCrc), {"next: rar: bad header checksum"}},
      {"file header too short", m + Rar4File("abc", "1", cut), {"next: rar: corrupt file header"}},
      {"block size below 7", m + "\x00\x00\x74\x00\x00\x05\x00"s, {"next: rar: corrupt block header"}},
      {"cut inside a header", m + Rar4File("a", "1").substr(0, 20), {"next: rar: unexpected end of input"}},
      {"cut inside data", m + Rar4File("a", "12345").substr(0, 35), {"f a =12", "read: rar: unexpected end of input"}},
      {"continuation where an entry starts", m + Rar4File("a", "1", splitBefore), {"next: rar: invalid block"}},
      {"old sub-block skipped",
       m + Rar4Block(0x77, 0x8000, "\x03\x00\x00\x00"s, "abc") + Rar4File("a", "1"),
       {"f a =1", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Walk(c.archive), c.want);
  }
}

TEST(RarReader, Rar4Volumes) {
  const std::string vm = Rar4Marker() + Rar4Main(0x0001);
  Rar4FileOptions first, middle, last;
  first.extraFlags = 0x0002;
  first.crc = 0;                                      // a part's own CRC is not the entry's
  first.unpSize = middle.unpSize = last.unpSize = 5;  // every part declares the whole size
  middle.extraFlags = 0x0003;
  last.extraFlags = 0x0001;
  last.crc = 0x3610A686;  // CRC-32 of "hello"
  struct Case {
    const char* label;
    std::string archive;
    Lines want;
  } cases[] = {
      {"entry continues into the next volume",
       vm + Rar4File("a", "1") + Rar4File("b", "he", first) + Rar4End(1),
       {"f a =1", "f b =he", "read: rar: archive continues in the next volume"}},
      {"nothing continues",
       vm + Rar4File("a", "1") + Rar4End(1),
       {"f a =1", "next: rar: archive continues in the next volume"}},
      {"last volume", vm + Rar4File("a", "1") + Rar4End(0), {"f a =1", "end"}},
      {"later volume begins with a continuation",
       vm + Rar4File("b", "llo", last) + Rar4End(0),
       {"next: rar: invalid block"}},
      {"parts inside one stream",
       vm + Rar4File("b", "he", first) + Rar4File("b", "l", middle) + Rar4File("b", "lo", last) + Rar4End(0),
       {"f b =hello", "end"}},
      {"part of another entry",
       vm + Rar4File("b", "he", first) + Rar4File("c", "llo", last),
       {"f b =he", "read: rar: invalid block"}},
      {"stream ends",
       vm + Rar4File("b", "he", first),
       {"f b =he", "read: rar: unexpected end of archive while a file continues"}},
      {"archive ends",
       Rar4Marker() + Rar4Main() + Rar4File("b", "he", first) + Rar4End(0),
       {"f b =he", "read: rar: archive ended while a file continues"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Walk(c.archive), c.want);
  }
}

TEST(RarReader, Rar5Walk) {
  const std::string m = Rar5Marker() + Rar5Main();
  Rar5FileOptions dir;
  dir.dir = true;
  dir.fileFlags = 0;
  Rar5FileOptions badCrc;
  badCrc.crc = 7;
  Rar5FileOptions noCrc;
  noCrc.fileFlags = 0;
  noCrc.crc = 7;
  Rar5FileOptions unknown;
  unknown.fileFlags = 0x0004 | 0x0008;
  unknown.unpSize = 0;
  Rar5FileOptions link;
  link.unpSize = 4096;  // the target's size; a link stores no data
  link.extra = Vint(5) + Vint(5) + Vint(0) + Vint(0) + Vint(1) + "t";
  // A link that stores data is held to its declared size like any other
  // entry: it used to hand out all 100 bytes, or 3 of 5 as a success.
  Rar5FileOptions linkData = link;
  linkData.unpSize = 5;
  linkData.crc = Crc32(0, reinterpret_cast<const uint8_t*>("xxxxx"), 5);
  Rar5FileOptions linkShort = link;
  linkShort.unpSize = 5;
  Rar5FileOptions longer;
  longer.unpSize = 9;
  Rar5FileOptions v1;
  v1.compInfo = 1 | (1 << 7);
  Rar5FileOptions hdrCrc;
  hdrCrc.badHeaderCrc = true;
  Rar5FileOptions splitBefore;
  splitBefore.headerFlags = 0x0008;
  Rar5FileOptions cryptV1;
  cryptV1.extra = Vint(3) + Vint(1) + Vint(1) + "x";
  Rar5FileOptions cryptCount;
  cryptCount.extra = Vint(36) + Vint(1) + Vint(0) + Vint(0) + "\x19" + std::string(32, 's');
  Rar5FileOptions cryptShort;
  cryptShort.extra = Vint(20) + Vint(1) + Vint(0) + Vint(0) + "\x0f" + std::string(16, 's');
  struct Case {
    const char* label;
    std::string archive;
    Lines want;
  } cases[] = {
      {"no entries", m + Rar5End(), {"end"}},
      {"dir and file",
       m + Rar5File("d", "", dir) + Rar5File("d/a\\b", "xy") + Rar5End(),
       {"d d", "f d/a\\b =xy", "end"}},
      {"end header missing", m + Rar5File("a", "1"), {"f a =1", "next: rar: unexpected end of input"}},
      {"checksum", m + Rar5File("a", "abc", badCrc) + Rar5End(), {"f a =abc", "read: rar: bad file checksum"}},
      {"no checksum stored", m + Rar5File("a", "abc", noCrc) + Rar5End(), {"f a =abc", "end"}},
      {"unknown size", m + Rar5File("a", "abc", unknown) + Rar5End(), {"f a =abc", "end"}},
      {"link writes its (empty) data",
       m + Rar5File("l", "", link) + Rar5File("b", "B") + Rar5End(),
       {"f l =", "f b =B", "end"}},
      {"link that stores more than it declares",
       m + Rar5File("l", std::string(100, 'x'), linkData) + Rar5File("b", "B") + Rar5End(),
       {"f l =xxxxx", "f b =B", "end"}},
      {"link that stores less than it declares",
       m + Rar5File("l", "abc", linkShort) + Rar5File("b", "B") + Rar5End(),
       {"f l =abc", "read: rar: data shorter than its declared size"}},
      {"short data",
       m + Rar5File("a", "abc", longer) + Rar5End(),
       {"f a =abc", "read: rar: data shorter than its declared size"}},
      {"compression version 1", m + Rar5File("a", "abc", v1), {"next: rar: unknown compression method"}},
      {"header checksum", m + Rar5File("a", "abc", hdrCrc), {"next: rar: bad header checksum"}},
      {"continuation", m + Rar5File("a", "abc", splitBefore), {"next: rar: invalid block"}},
      {"encryption version", m + Rar5File("a", "abc", cryptV1), {"next: rar: unknown encryption method"}},
      {"encryption count", m + Rar5File("a", "abc", cryptCount), {"next: rar: corrupt encryption parameters"}},
      {"encryption IV cut", m + Rar5File("a", "abc", cryptShort), {"next: rar: corrupt encryption parameters"}},
      {"service header skipped",
       m + Rar5Block(3, 0, Vint(0) + Vint(0) + Vint(0) + Vint(0) + Vint(0) + Vint(3) + "CMT", "", "comment") +
           Rar5File("a", "1") + Rar5End(),
       {"f a =1", "end"}},
      {"volume end",
       Rar5Marker() + Rar5Main(1) + Rar5File("a", "1") + Rar5End(1),
       {"f a =1", "next: rar: archive continues in the next volume"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Walk(c.archive), c.want);
  }
}

// Every truncation of a valid archive fails cleanly, after the entries that
// lie whole before the cut; never a crash, a hang or a cut archive taken as
// complete. Only the older format, which needs no end block, ends normally,
// and only where the cut falls exactly between two blocks (the marker alone
// is an archive of no blocks).
TEST(RarReader, EveryTruncationFailsCleanly) {
  Rar4FileOptions dir;
  dir.dir = true;
  Rar5FileOptions dir5;
  dir5.dir = true;
  dir5.fileFlags = 0;
  struct Case {
    const char* label;
    std::vector<std::string> blocks;  // marker, archive header, entries, end block
    bool endsAtBlocks;
  } cases[] = {
      {"rar4", {Rar4Marker(), Rar4Main(), Rar4File("d", "", dir), Rar4File("d/a", "hello"), Rar4End()}, true},
      {"rar5", {Rar5Marker(), Rar5Main(), Rar5File("d", "", dir5), Rar5File("d/a", "hello"), Rar5End()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string archive;
    std::vector<size_t> ends;  // where each block ends
    for (const std::string& b : c.blocks) ends.push_back((archive += b).size());
    const Lines full = Walk(archive);
    ASSERT_EQ(full, (Lines{"d d", "f d/a =hello", "end"}));
    for (size_t n = 0; n < archive.size(); ++n) {
      SCOPED_TRACE(n);
      const Lines got = Walk(archive.substr(0, n));
      ASSERT_FALSE(got.empty());
      // The entries whose blocks lie whole before the cut (the first two
      // blocks are the marker and the archive header).
      size_t whole = 0;
      for (size_t b = 2; b + 1 < ends.size() && ends[b] <= n; ++b) ++whole;
      const bool atBoundary = n >= ends[0] && std::find(ends.begin(), ends.end(), n) != ends.end();
      if (c.endsAtBlocks && atBoundary) {
        Lines want(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(whole));
        want.push_back("end");
        EXPECT_EQ(got, want);
        continue;
      }
      const std::string& last = got.back();
      EXPECT_TRUE(last.rfind("create:", 0) == 0 || last.rfind("next:", 0) == 0 || last.rfind("read:", 0) == 0) << last;
      // A failing walk hands out what lay whole before the cut (a file cut
      // in its data shows with what it had, then the read failure).
      ASSERT_GE(got.size(), whole + 1);
      EXPECT_EQ(Lines(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(whole)),
                Lines(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(whole)));
    }
  }
}

// --- RAR 5.0 compressed entries -------------------------------------------

uint32_t CrcOf(const std::string& s) { return Crc32(0, reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// A compressed RAR 5.0 entry: method 3, a dictionary of 128 KiB << dictBits.
Rar5FileOptions Compressed5(const std::string& plain, unsigned dictBits, bool solid = false, uint64_t headerFlags = 0) {
  Rar5FileOptions o;
  o.compInfo = (3u << 7) | (uint64_t{dictBits} << 10) | (solid ? 0x40 : 0);
  o.unpSize = plain.size();
  o.crc = CrcOf(plain);
  o.headerFlags = headerFlags;
  return o;
}

std::string RandomText(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// The reader must hand the header's dictionary size to the decoder: a match
// 9 MiB back needs a 16 MiB dictionary, and the smallest window (8 MiB) is
// too small for it.
TEST(RarReader, Rar5CompressedEntryGetsItsDictionarySize) {
  Rar5StreamWriter w;
  w.Literals(RandomText(4096, 1));
  while (w.Plain().size() < (size_t{9} << 20) + 10000) w.Match(4098, 4096);
  w.Match(3000, size_t{9} << 20);
  const std::string packed = w.Finish();
  const std::string& plain = w.Plain();
  WalkOptions o;
  o.inPiece = 1 << 16;
  o.outPiece = 1 << 16;
  o.show = [&](const std::string& data) {
    return data == plain ? std::string("<plain>") : std::to_string(data.size());
  };
  const std::string m = Rar5Marker() + Rar5Main();
  EXPECT_EQ(WalkRar(m + Rar5File("big", packed, Compressed5(plain, 7)) + Rar5End(), o),
            (Lines{"f big =<plain>", "end"}));
  Lines small = WalkRar(m + Rar5File("big", packed, Compressed5(plain, 0)) + Rar5End(), o);
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small[1], "read: rar: corrupt compressed data");
}

// A solid archive of three compressed entries in one stream: the first is
// never read and the second only in part, so the reader must decode and
// discard the rest of both to keep the window in step; the third reaches back
// into the first.
TEST(RarReader, Rar5SolidEntriesSkippedUnread) {
  Rar5StreamWriter w;
  w.Literals(RandomText(5000, 2));
  w.Match(200, 4000);
  const size_t end1 = w.Plain().size();
  w.EndBlock(nullptr, true);
  const size_t cut1 = w.StreamSize();
  for (int i = 0; i < 12; ++i) w.Match(250, 5100);
  w.Literals("second");
  const size_t end2 = w.Plain().size();
  w.EndBlock(nullptr, true);
  const size_t cut2 = w.StreamSize();
  w.Match(100, end2 - 10);  // reaches back into the first entry
  w.RepeatMatch(0, 7);
  const std::string packed = w.Finish();
  const std::string plain1 = w.Plain().substr(0, end1);
  const std::string plain2 = w.Plain().substr(end1, end2 - end1);
  const std::string plain3 = w.Plain().substr(end2);

  const std::string archive = Rar5Marker() + Rar5Main(0x0004) +
                              Rar5File("one", packed.substr(0, cut1), Compressed5(plain1, 0)) +
                              Rar5File("two", packed.substr(cut1, cut2 - cut1), Compressed5(plain2, 0, true)) +
                              Rar5File("three", packed.substr(cut2), Compressed5(plain3, 0, true)) + Rar5End();
  EXPECT_EQ(WalkSolidSkipping(archive, plain2, plain3), kSolidSkipLines);
}

// --- RAR 5.0 solid entries whose stream goes on past the declared size ----

// A solid RAR 5.0 archive (or a plain one) of compressed entries e1, e2, ...
// without checksums, so that the walk shows whatever bytes come out.
struct Part5 {
  std::string packed;
  uint64_t size;
  bool continues;  // the entry's own solid flag
};
std::string Part5File(const std::string& name, const Part5& part, unsigned dictBits = 0) {
  Rar5FileOptions o;
  o.fileFlags = 0;
  o.compInfo = (3u << 7) | (uint64_t{dictBits} << 10) | (part.continues ? 0x40 : 0);
  o.unpSize = part.size;
  return Rar5File(name, part.packed, o);
}
std::string Rar5Parts(const std::vector<Part5>& parts, unsigned dictBits = 0, bool solidArchive = true) {
  std::string out = Rar5Marker() + Rar5Main(solidArchive ? 0x0004 : 0);
  for (size_t i = 0; i < parts.size(); ++i) out += Part5File("e" + std::to_string(i + 1), parts[i], dictBits);
  return out + Rar5End();
}

std::string Hex(const std::string& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : data) {
    out += kDigits[static_cast<uint8_t>(c) >> 4];
    out += kDigits[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

std::string Stream5(const std::function<void(Rar5StreamWriter&)>& symbols) {
  Rar5StreamWriter w;
  symbols(w);
  return w.Finish();
}

// What an entry's stream codes past its declared size belongs to the
// window of the next solid entry. The expected bytes are the official RAR
// decoder's (node-unrar-js run on these archives): a match of the next
// entry copies the rest, however far it went, as decoded and not filtered.
// Where a filter block runs past the declared size, the entry is cut at
// the size (the official decoder writes the block whole) and its bytes up
// to there are the official decoder's. Before, the window kept only what
// the decoder had happened to work ahead (up to 256 KiB, or a filter
// block), so a match reaching further copied other bytes.
TEST(RarReader, Rar5SolidRestReachesTheWindow) {
  const std::string x86Block(
      "ab\xE8\x00\x01\x00\x00"
      "cdefghijklmno",
      20);  // a call across the cut at 5
  const std::string deltaBlock = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  std::string longRest;  // "0123456789", 1,000 random bytes, 150 matches of 4,097 bytes, "XYZ"
  {
    Rar5StreamWriter w;
    w.Literals("0123456789");
    w.Literals(RandomText(1000, 5));
    for (int i = 0; i < 150; ++i) w.Match(4097, 1000);
    w.Literals("XYZ");
    longRest = w.Finish();
  }
  struct Case {
    const char* label;
    std::string archive;
    Lines want;
  } cases[] = {
      {"a rest of 10 bytes",
       Rar5Parts({{Stream5([](auto& w) { w.Literals("0123456789ABCDEFGHIJ"); }), 10, false},
                  {Stream5([](auto& w) { w.Match(10, 10), w.Literal('.'); }), 11, true}}),
       {"f e1 =" + Hex("0123456789"), "f e2 =" + Hex("ABCDEFGHIJ."), "end"}},
      {"a rest of 600 KiB, read 500,000 bytes back",
       Rar5Parts({{longRest, 10, false}, {Stream5([](auto& w) { w.Match(20, 500000), w.Literal('.'); }), 21, true}}, 3),
       {"f e1 =" + Hex("0123456789"), "f e2 =b17858a7cf1cd3b8664389416208431a2ad43f832e", "end"}},
      {"an x86 block in the rest, not run",
       Rar5Parts({{Stream5([](auto& w) {
                     w.Literals("0123456789");
                     w.Filter(0, 10, 1);
                     w.Literals("\xE8\x10\x00\x00\x00\xE8\x20\x00\x00\x00"s);
                   }),
                   10, false},
                  {Stream5([](auto& w) { w.Match(10, 10), w.Literal('.'); }), 11, true}}),
       {"f e1 =" + Hex("0123456789"), "f e2 =e810000000e8200000002e", "end"}},
      {"an x86 block across the declared size",
       Rar5Parts({{Stream5([&](auto& w) {
                     w.Filter(0, 20, 1);
                     w.Literals(x86Block);
                     w.Literals("REST");
                   }),
                   5, false},
                  {Stream5([](auto& w) { w.Match(19, 19), w.Literal('.'); }), 20, true}}),
       {"f e1 =6162e8fd00", "f e2 =0000636465666768696a6b6c6d6e6f524553542e", "end"}},
      {"a delta block across the declared size",
       Rar5Parts({{Stream5([&](auto& w) {
                     w.Filter(0, 40, 0, 4);
                     w.Literals(ForwardDelta(deltaBlock, 4));
                   }),
                   10, false}},
                 0, false),
       {"f e1 =" + Hex("abcdefghij"), "end"}},
  };
  WalkOptions o;
  o.show = Hex;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (size_t piece : {size_t{7}, size_t{1} << 16}) {
      o.inPiece = o.outPiece = piece;
      EXPECT_EQ(WalkRar(c.archive, o), c.want);
    }
  }
}

// A flaw in what a solid entry's stream codes past its declared size fails
// the next entry that continues the stream, at its next-entry call: data
// exhausted when the rest reads past its data area, corrupt data for a code
// no table has, an unusable filter record or a match before the stream's
// start. Before, the decoder stopped there without a word and the next
// entry started from a shorter window: other bytes, logged as extracted.
// A fresh stream after the flaw needs nothing of it.
TEST(RarReader, Rar5FlawInTheSolidRestFailsTheNextSolidEntry) {
  Rar5Lengths gap = DefaultRar5Lengths();
  for (unsigned i = kRar5MainSymbols - 6; i < kRar5MainSymbols; ++i) gap[i] = 0;  // the 9-bit code 0x1FF is no one's
  std::string cutShort = Stream5([](auto& w) { w.Literals("0123456789" + RandomText(40, 6)); });
  cutShort.resize(cutShort.size() - 3);
  std::string noCode;
  {
    Rar5StreamWriter w(gap);
    w.Literals("0123456789abc");
    w.RawBits(0x1FF, 9);
    w.Literals("def");
    noCode = w.Finish();
  }
  const std::string badFilter = Stream5([](auto& w) {
    w.Literals("0123456789abc");
    w.Filter(0, 3810255484u, 4);
    w.Literals("def");
  });
  const std::string farMatch = Stream5([](auto& w) {
    w.Literals("0123456789abc");
    w.Match(5, 100);
  });
  const std::string next = Stream5([](auto& w) { w.Match(10, 13), w.Literal('.'); });
  const std::string fresh = Stream5([](auto& w) { w.Literals("fresh"); });
  const std::string ok = "f e1 =0123456789";
  struct Case {
    const char* label;
    std::string archive;
    Lines want;
  } cases[] = {
      {"reads past its data area",
       Rar5Parts({{cutShort, 10, false}, {next, 11, true}}),
       {ok, "next: rar: compressed data ended too soon"}},
      {"a code no table has",
       Rar5Parts({{noCode, 10, false}, {next, 11, true}}),
       {ok, "next: rar: corrupt compressed data"}},
      {"a filter of type 4 over 3,810,255,484 bytes",
       Rar5Parts({{badFilter, 10, false}, {next, 11, true}}),
       {ok, "next: rar: corrupt compressed data"}},
      {"a match before the stream's start",
       Rar5Parts({{farMatch, 10, false}, {next, 11, true}}),
       {ok, "next: rar: corrupt compressed data"}},
      {"a flaw, then a fresh stream", Rar5Parts({{noCode, 10, false}, {fresh, 5, false}}), {ok, "f e2 =fresh", "end"}},
      {"a flaw in the last entry", Rar5Parts({{noCode, 10, false}}), {ok, "end"}},
      {"a stored entry between",
       Rar5Marker() + Rar5Main(0x0004) + Part5File("e1", {noCode, 10, false}) + Rar5File("s", "stored") +
           Part5File("e2", {next, 11, true}) + Rar5End(),
       {ok, "f s =stored", "next: rar: corrupt compressed data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (size_t piece : {size_t{7}, size_t{1} << 16}) {
      WalkOptions o;
      o.inPiece = o.outPiece = piece;
      EXPECT_EQ(WalkRar(c.archive, o), c.want);
    }
  }
}

// Past the allowance for decoding beyond declared sizes (a fixed 4 MiB and
// 64 bytes per packed byte read) the next solid entry fails with its own
// text. Each entry here declares "a" and codes 4 MiB more in about 150
// bytes: the first rest fits the fixed part, the second does not. Before,
// 4,000 such entries took 20 s; with a 1 GiB dictionary a 48 KB archive
// left 1 GB resident.
TEST(RarReader, Rar5SolidRestBeyondTheAllowance) {
  WalkOptions o;
  o.inPiece = o.outPiece = 1 << 16;
  EXPECT_EQ(WalkRar(Rar5PastDeclaredSize(5, true, 0), o),
            (Lines{"f f1 =a", "f f2 =a", "next: rar: compressed data runs too far past the declared size"}));
  // Without solid mode nothing past the declared size is decoded.
  EXPECT_EQ(WalkRar(Rar5PastDeclaredSize(5, false, 0), o),
            (Lines{"f f1 =a", "f f2 =a", "f f3 =a", "f f4 =a", "f f5 =a", "end"}));
}

// One compressed entry whose packed data goes on in the next parts of a
// volume set held in one stream: the decoder reads across the part headers.
TEST(RarReader, Rar5CompressedEntryContinuedAcrossParts) {
  Rar5StreamWriter w;
  w.Literals(RandomText(3000, 3));
  for (int i = 0; i < 20; ++i) w.Match(300, 2900 - 100 * static_cast<uint64_t>(i));
  const std::string packed = w.Finish();
  const std::string& plain = w.Plain();
  const size_t a = packed.size() / 3;
  const size_t b = 2 * packed.size() / 3;
  const auto part = [&](const std::string& name, size_t from, size_t to, uint64_t flags) {
    return Rar5File(name, packed.substr(from, to - from), Compressed5(plain, 0, false, flags));
  };
  const std::string m = Rar5Marker() + Rar5Main(0x0001);
  WalkOptions o;
  o.show = [&](const std::string& data) {
    if (data == plain) return std::string("<plain>");
    return data == plain.substr(0, data.size()) ? std::string("<start>") : std::to_string(data.size());
  };
  struct Case {
    const char* label;
    std::string archive;
    Lines want;
  } cases[] = {
      {"three parts",
       m + part("c", 0, a, 0x10) + part("c", a, b, 0x18) + part("c", b, packed.size(), 0x08) + Rar5End(),
       {"f c =<plain>", "end"}},
      {"continuation of another entry",
       m + part("c", 0, a, 0x10) + part("x", a, packed.size(), 0x08) + Rar5End(),
       {"f c =<start>", "read: rar: invalid block"}},
      {"set ends inside the entry",
       m + part("c", 0, a, 0x10) + Rar5End(),
       {"f c =<start>", "read: rar: archive ended while a file continues"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(WalkRar(c.archive, o), c.want);
  }
}

}  // namespace
}  // namespace extraer::rar
