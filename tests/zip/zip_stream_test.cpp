// Entry data: opening (local header, methods), the size, descriptor and CRC-32
// rules of the stream, and damaged DEFLATE input.
#include <algorithm>
#include <cstdlib>

#include "support/same_bytes.h"
#include "zip/zip_test_util.h"

namespace extraer::testing {
namespace {

// Builds ZIP archives with deliberately wrong sizes, checksums, descriptors, headers or DEFLATE
// data, opens them from a file and checks what an entry's stream delivers and how it ends. Two
// tests fill tables of these cases and hand them to Run, which drains the stream and compares
// state, error text and bytes. Equal minLen and maxLen pin the delivered amount; a range is used
// where it depends on how far reading got before the failure. BitWriter, StoredBlock and
// RawDeflate assemble DEFLATE streams bit by bit or block by block for the damaged cases. The
// other tests open streams directly to cover opening errors, truncation, read sizes and two
// streams in use at once.
struct StreamCase {
  const char* what;
  std::string archive;
  std::string reference;  // what the entry's data stream would deliver
  size_t minLen, maxLen;  // delivered bytes: a prefix of reference this long
  ReadState state;
  std::string error;  // for kError; a "flate:" prefix matches any offset
};

// Run takes the last entry listed, so a case may put other entries in front of the one it tests.
// The archive must open and so must the entry: failures to open belong in OpeningEntries, not in
// these tables.
class StreamTable : public ZipFileTest {
 protected:
  void Run(const std::vector<StreamCase>& cases, size_t piece = 32 * 1024) {
    for (const StreamCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", piece " + std::to_string(piece));
      auto archive = Open(c.archive);
      ASSERT_NE(archive, nullptr);
      auto stream = archive->OpenEntry(ListEntries(*archive).back());
      ASSERT_TRUE(stream.Ok()) << stream.GetError().Text();
      Drained d = Drain(*stream.Value(), piece);
      EXPECT_EQ(d.state, c.state) << d.error;
      // The offset in a DEFLATE error depends on how far the decoder had read, so only the text in
      // front of the number is compared here. DamagedDeflate checks the number separately.
      if (c.error.rfind("flate:", 0) == 0) {
        EXPECT_EQ(d.error.rfind("flate: corrupt input before offset ", 0), 0u) << d.error;
      } else {
        EXPECT_EQ(d.error, c.error);
      }
      EXPECT_GE(d.bytes.size(), c.minLen);
      EXPECT_LE(d.bytes.size(), c.maxLen);
      size_t n = std::min(d.bytes.size(), c.reference.size());
      // The length test comes first because compare only looks at the first n bytes: output that
      // ran past the reference would otherwise pass as a match.
      EXPECT_TRUE(d.bytes.size() <= c.reference.size() && d.bytes.compare(0, n, c.reference, 0, n) == 0)
          << "delivered bytes are not a prefix of the entry's data";
      // Once failed or ended, the stream stays so.
      uint8_t one[16];
      ReadResult again = stream.Value()->Read(one);
      EXPECT_EQ(again.count, 0u);
      EXPECT_EQ(again.state, d.state);
    }
  }
};

// A case that must end normally with precisely this content. The length is taken before content is
// moved into the result, since a moved-from string no longer has a dependable size.
StreamCase Exact(const char* what, std::string archive, std::string content) {
  size_t n = content.size();
  return {what, std::move(archive), std::move(content), n, n, ReadState::kEnd, ""};
}

// The entry's local header and data placed after the end record, so that its
// data ends exactly where the file ends.
std::string EntryAtEndOfFile(ZipEntry e) {
  // The probe gets an offset override as well, so that the archive measured has the same form as
  // the final one. Its length is where the trailing bytes will start, and therefore the offset the
  // central header must name.
  ZipEntry probe = e;
  probe.offsetOverride = 0;
  std::string local = BuildZip({e});
  // Keeps only the front of a normal archive: the 30 fixed bytes of a local header, the name, the
  // extra field, the data and the descriptor, if there is one. The sum uses e.name, so an entry
  // with a different localName would be cut at the wrong place.
  local.resize(30 + e.name.size() + e.localExtra.size() + e.payload.size() + e.afterPayload.size());
  e.offsetOverride = BuildZip({probe}).size();
  return BuildZip({e}, Layout([&](ZipLayout& l) { l.trailing = local; }));
}

TEST_F(StreamTable, SizesDescriptorsAndChecksums) {
  const std::string text = TextBytes(300000) + NoiseBytes(70000);
  const std::string small = "hello, world\n";

  ZipEntry overLong = ZipEntry::Stored("x", NoiseBytes(20));
  // The surplus shows up in the first read, so this case expects no bytes at all, not even the ten
  // that the size would allow.
  overLong.uncompressedSize = 10;
  ZipEntry encrypted = ZipEntry::Stored("x", NoiseBytes(90012));
  encrypted.flags = 0x0001;
  // Twelve bytes more than the size, in data long enough for several reads. With 32768-byte
  // pieces, two full ones (65536 bytes) fit below 90000 and the third crosses it, which is why the
  // case accepts anything from 90000 - 32767 = 57233 bytes up.
  encrypted.uncompressedSize = 90000;
  ZipEntry shortData = ZipEntry::Stored("x", NoiseBytes(50000));
  shortData.uncompressedSize = 60000;
  ZipEntry understated = ZipEntry::Deflated("x", TextBytes(40000));
  understated.uncompressedSize = 39999;
  ZipEntry overstated = ZipEntry::Deflated("x", TextBytes(40000));
  overstated.uncompressedSize = 45000;
  ZipEntry huge = ZipEntry::Stored("x", "12345");
  // The low 32 bits of this size are 5, the true length of the data. A reader that cut the size to
  // 32 bits would accept the entry, while one that keeps all 64 bits must report an unexpected
  // end.
  huge.uncompressedSize = (uint64_t{1} << 32) + 5;
  huge.zip64 = true;
  huge.zip64Compressed = huge.zip64Offset = false;
  ZipEntry pastEof = ZipEntry::Stored("x", "12345");
  // The compressed size claims far more than the file holds, yet the case expects a normal end:
  // the five bytes that the uncompressed size asks for are present, right up to the end of the
  // file.
  pastEof.compressedSize = uint64_t{1} << 40;
  pastEof.zip64 = true;

  std::string changed = small;
  // Turns one letter into upper case. The length stays the same, so the size checks pass and the
  // CRC-32 alone can tell the difference.
  changed[3] ^= 0x20;
  ZipEntry crcWrong = ZipEntry::Stored("x", changed);
  crcWrong.crc = CrcOf(small);
  ZipEntry crcZero = ZipEntry::Stored("x", changed);
  // The same wrong checksum of zero is used twice with opposite results: here, without bit 3, it
  // is not compared and the entry ends normally, while crcZeroDesc below must fail with a checksum
  // error.
  crcZero.crc = 0;
  ZipEntry crcZeroDesc = ZipEntry::Stored("x", changed);
  crcZeroDesc.crc = 0;
  crcZeroDesc.WithDescriptor();
  ZipEntry descDiffers = ZipEntry::Deflated("x", text);
  descDiffers.WithDescriptor();
  // Behind the four signature bytes, index 5 is the second byte of the descriptor's CRC-32. The
  // central header keeps the right value, so the failure shows that the descriptor's copy is
  // compared too.
  descDiffers.afterPayload[5] ^= 1;
  ZipEntry noDescriptor = ZipEntry::Stored("x", small);  // central header read as one
  noDescriptor.flags |= 0x0008;
  ZipEntry cutDescriptor = ZipEntry::Stored("x", small);
  cutDescriptor.WithDescriptor(false);
  // A descriptor without signature has 12 bytes: CRC-32, compressed size and uncompressed size of
  // 4 bytes each. Eleven leave it one byte short, and EntryAtEndOfFile makes sure that nothing
  // follows to fill the gap.
  cutDescriptor.afterPayload.resize(11);

  Run({
      Exact("stored", BuildZip({ZipEntry::Stored("x", small)}), small),
      Exact("empty stored", BuildZip({ZipEntry::Stored("x", "")}), ""),
      Exact("empty deflated", BuildZip({ZipEntry::Deflated("x", "")}), ""),
      Exact("deflated, many reads", BuildZip({ZipEntry::Deflated("x", text)}), text),
      Exact("deflated level 0", BuildZip({ZipEntry::Deflated("x", text, 0)}), text),
      Exact("descriptor with signature", BuildZip({ZipEntry::Deflated("x", text).WithDescriptor(true)}), text),
      Exact("descriptor without signature", BuildZip({ZipEntry::Stored("x", small).WithDescriptor(false)}), small),
      Exact("descriptor without signature at the end of the file",
            EntryAtEndOfFile(ZipEntry::Stored("x", small).WithDescriptor(false)), small),
      Exact("CRC-32 0 without bit 3 is not compared", BuildZip({crcZero}), changed),
      Exact("compressed size past the end of the file", EntryAtEndOfFile(pastEof), "12345"),
      {"data longer than its size", BuildZip({overLong}), NoiseBytes(20), 0, 0, ReadState::kError, NotValid()},
      {"encrypted stored data 12 bytes too long", BuildZip({encrypted}), encrypted.payload, 90000 - 32767, 90000,
       ReadState::kError, NotValid()},
      {"stored data short of its size", BuildZip({shortData}), shortData.payload, 50000 - 32768, 50000,
       ReadState::kError, UnexpectedEnd()},
      {"deflated size understated", BuildZip({understated}), TextBytes(40000), 39999 - 32767, 39999, ReadState::kError,
       NotValid()},
      {"deflated size overstated", BuildZip({overstated}), TextBytes(40000), 40000 - 32768, 40000, ReadState::kError,
       UnexpectedEnd()},
      {"zip64 size 4 GiB too large", BuildZip({huge}), "12345", 0, 5, ReadState::kError, UnexpectedEnd()},
      {"CRC-32 differs", BuildZip({crcWrong}), changed, changed.size(), changed.size(), ReadState::kError, Checksum()},
      {"CRC-32 0 with bit 3", BuildZip({crcZeroDesc}), changed, changed.size(), changed.size(), ReadState::kError,
       Checksum()},
      {"descriptor CRC-32 differs", BuildZip({descDiffers}), text, text.size(), text.size(), ReadState::kError,
       Checksum()},
      {"bit 3 without descriptor", BuildZip({noDescriptor}), small, small.size(), small.size(), ReadState::kError,
       Checksum()},
      {"descriptor cut by the end of the file", EntryAtEndOfFile(cutDescriptor), small, small.size(), small.size(),
       ReadState::kError, UnexpectedEnd()},
      {"descriptor missing at the end of the file", EntryAtEndOfFile([&] {
         ZipEntry e = ZipEntry::Stored("x", small);
         e.flags |= 0x0008;
         return e;
       }()),
       small, small.size(), small.size(), ReadState::kError, UnexpectedEnd()},
  });
}

TEST_F(ZipFileTest, OpeningEntries) {
  struct Case {
    const char* what;
    ZipEntry entry;
    std::string error;  // empty: opens and reads back "data"
  };
  // The payload stays the plain text "data" whatever the method, so the refusal has to come from
  // the method number when the entry is opened, before any data is decoded.
  auto withMethod = [](uint16_t method) {
    ZipEntry e = ZipEntry::Stored("x", "data");
    e.method = method;
    return e;
  };
  ZipEntry pastEnd = ZipEntry::Stored("x", "data");
  pastEnd.offsetOverride = 1 << 20;
  ZipEntry nearEnd = ZipEntry::Stored("x", "data");
  nearEnd.offsetOverride = 0;  // fixed below: 10 bytes before the end
  ZipEntry notLocal = ZipEntry::Stored("x", "data");
  // One byte into the real local header, so there is enough to read but the signature does not
  // match. This separates the "not valid" error from the end-of-file error of pastEnd.
  notLocal.offsetOverride = 1;
  ZipEntry localIgnored = ZipEntry::Stored("x", "data");
  // The local method would be refused if it were used, so success means that the central header
  // decides. The long local name and extra field push the data back, so its start must be worked
  // out from the local lengths and not the central ones.
  localIgnored.localMethod = 12;
  localIgnored.localName = "a-much-longer-local-name.txt";
  localIgnored.localExtra = std::string(300, 'e');
  ZipEntry aesLike = withMethod(99);
  aesLike.flags = 0x0001;

  std::vector<Case> cases = {
      {"method 1", withMethod(1), Unsupported()},
      {"method 9", withMethod(9), Unsupported()},
      {"method 12", withMethod(12), Unsupported()},
      {"method 14", withMethod(14), Unsupported()},
      {"method 93", withMethod(93), Unsupported()},
      {"encrypted, method 99", aesLike, Unsupported()},
      {"local header beyond the end", pastEnd, EndOfFile()},
      {"no local header at the offset", notLocal, NotValid()},
      {"local fields ignored", localIgnored, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto archive = Open(BuildZip({c.entry}));
    ASSERT_NE(archive, nullptr);
    auto stream = archive->OpenEntry(ListEntries(*archive)[0]);
    if (c.error.empty()) {
      ASSERT_TRUE(stream.Ok()) << stream.GetError().Text();
      Drained d = Drain(*stream.Value());
      EXPECT_EQ(d.state, ReadState::kEnd) << d.error;
      EXPECT_EQ(d.bytes, "data");
    } else {
      ASSERT_FALSE(stream.Ok());
      EXPECT_EQ(stream.GetError().Text(), c.error);
    }
  }

  // A local header cut by the end of the file.
  std::string probe = BuildZip({nearEnd});
  // Ten bytes remain from this offset, fewer than the 30 a local header needs. The size is
  // measured first with an override of 0, because the offset has to be known before the final
  // archive is built.
  nearEnd.offsetOverride = probe.size() - 10;
  auto archive = Open(BuildZip({nearEnd}));
  ASSERT_NE(archive, nullptr);
  auto stream = archive->OpenEntry(ListEntries(*archive)[0]);
  ASSERT_FALSE(stream.Ok());
  EXPECT_EQ(stream.GetError().Text(), EndOfFile());
}

// Hand-made DEFLATE: bits least significant first, Huffman codes most
// significant bit first as RFC 1951 packs them.
class BitWriter {
 public:
  void Bits(uint32_t value, int n) {
    for (int i = 0; i < n; ++i) Bit((value >> i) & 1);
  }
  void Code(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  // Fixed Huffman literal/length symbol.
  void Fixed(int sym) {
    if (sym < 144)
      Code(0x30 + sym, 8);
    else if (sym < 256)
      Code(0x190 + sym - 144, 9);
    else if (sym < 280)
      Code(sym - 256, 7);
    else
      Code(0xC0 + sym - 280, 8);
  }
  // Returns the whole bytes plus the unfinished one, whose unused high bits are zero. The writer
  // itself is left unchanged, so more bits can still be added afterwards.
  std::string Take() {
    std::string s = out_;
    if (nbits_) s.push_back(static_cast<char>(cur_));
    return s;
  }

 private:
  // Between calls nbits_ is 0 to 7 and cur_ holds just those low bits. A full byte is moved to
  // out_ at once, which keeps the shift within the byte.
  void Bit(uint32_t b) {
    cur_ |= b << nbits_;
    if (++nbits_ == 8) {
      out_.push_back(static_cast<char>(cur_));
      cur_ = 0;
      nbits_ = 0;
    }
  }
  std::string out_;
  uint32_t cur_ = 0;
  int nbits_ = 0;
};

// A stored block with its 5-byte header: one byte for the final flag and block type 0, then LEN
// and its complement NLEN, low byte first. For "abc" as final block that is 01 03 00 FC FF. The
// block must start on a byte boundary, and data may have at most 65535 bytes because LEN has 16
// bits.
std::string StoredBlock(const std::string& data, bool final) {
  std::string s(1, final ? '\x01' : '\x00');
  uint16_t len = static_cast<uint16_t>(data.size());
  uint16_t nlen = static_cast<uint16_t>(~len);
  s += {static_cast<char>(len & 0xFF), static_cast<char>(len >> 8), static_cast<char>(nlen & 0xFF),
        static_cast<char>(nlen >> 8)};
  return s + data;
}

// An entry around a ready-made DEFLATE stream; content is what should decode before the fault. The
// extra 1000 bytes in the size keep the reader going: after 4000 good bytes an entry claiming 5000
// still wants more, and so runs into the fault.
ZipEntry RawDeflate(const std::string& stream, const std::string& content) {
  ZipEntry e;
  e.name = "x";
  e.method = 8;
  e.payload = stream;
  e.compressedSize = stream.size();
  e.uncompressedSize = content.size() + 1000;  // faults come before the size matters
  e.crc = CrcOf(content);
  return e;
}

// Reads the number after the last space of the error text, so it depends on the offset being the
// message's final word.
uint64_t NamedOffset(const std::string& error) {
  size_t at = error.rfind(' ');
  return std::strtoull(error.c_str() + at + 1, nullptr, 10);
}

TEST_F(StreamTable, DamagedDeflate) {
  const std::string d4000 = NoiseBytes(4000, 7);
  const std::string d5000 = NoiseBytes(5000, 8);
  const std::string big = TextBytes(250000) + NoiseBytes(60000, 9);
  // Complete blocks with no final one, so further blocks can be appended directly to the string.
  const std::string bigStream = DeflateRaw(big, 6, /*flushOnly=*/true);

  BitWriter far;
  far.Bits(1, 1);
  far.Bits(1, 2);  // final, fixed Huffman
  // Only these three bytes exist when the match is decoded, so a distance above 3 points before
  // the start of the output. They must still be delivered ahead of the error.
  for (char c : std::string("abc")) far.Fixed(static_cast<uint8_t>(c));
  far.Fixed(257);  // length 3
  far.Code(6, 5);  // distance 9-12
  far.Bits(1, 1);  // distance 10
  far.Fixed(256);

  BitWriter badSymbol;  // after big: "xyz" then the unused symbol 286
  badSymbol.Bits(1, 1);
  badSymbol.Bits(1, 2);
  for (char c : std::string("xyz")) badSymbol.Fixed(static_cast<uint8_t>(c));
  badSymbol.Fixed(286);

  std::string badLength = StoredBlock(d4000.substr(0, 3000), false) + StoredBlock("abc", true);
  // The first block takes 5 + 3000 bytes, so the second header starts at index 3005, with LEN at
  // 3006 and NLEN at 3008. The flipped bit is in the low byte of NLEN, and "abc" must never be
  // delivered.
  badLength[3000 + 5 + 3] ^= 0x01;  // NLEN no longer the complement of LEN

  const std::string trailingOk = DeflateRaw(big) + NoiseBytes(32);
  const std::string fullBig = DeflateRaw(big);
  const std::string halfBig = fullBig.substr(0, fullBig.size() / 2);

  // Minimum and maximum are both the length of before: whatever decodes ahead of the fault has to
  // arrive in full, and nothing after it.
  auto corrupt = [](const char* what, const std::string& stream, const std::string& before) {
    return StreamCase{
        what,    BuildZip({RawDeflate(stream, before)}), before, before.size(), before.size(), ReadState::kError,
        "flate:"};
  };
  ZipEntry trailing = ZipEntry::Deflated("x", big);
  trailing.payload = trailingOk;
  trailing.compressedSize = trailingOk.size();

  std::vector<StreamCase> cases = {
      corrupt("reserved block type after a stored block", StoredBlock(d4000, false) + std::string(1, '\x07'), d4000),
      corrupt("match reaching before the start", far.Take(), "abc"),
      corrupt("stored block with a bad length", badLength, d4000.substr(0, 3000)),
      corrupt("reserved block type after 310 KB", bigStream + std::string(1, '\x07'), big),
      corrupt("unused symbol after 310 KB", bigStream + badSymbol.Take(), big + "xyz"),
      {"cut after a complete stored block", BuildZip({RawDeflate(StoredBlock(d5000, false), d5000)}), d5000, 5000, 5000,
       ReadState::kError, UnexpectedEnd()},
      {"cut after 310 KB of complete blocks", BuildZip({RawDeflate(bigStream, big)}), big, big.size(), big.size(),
       ReadState::kError, UnexpectedEnd()},
      {"cut in the middle of a block", BuildZip({RawDeflate(halfBig, big)}), big, 1, big.size(), ReadState::kError,
       UnexpectedEnd()},
      Exact("bytes after the final block", BuildZip({trailing}), big),
  };
  Run(cases);
  Run(cases, 1000);  // the fallback must skip exactly what was handed over
  // One-byte reads are kept to the three cases with short output, at most 4000 bytes.
  Run({cases[0], cases[1], cases[2]}, 1);

  // The offset named is where the decoder stood: right after the faulty
  // block header, a few bytes at most past it.
  struct OffsetCase {
    std::string stream;
    uint64_t faultAt;  // bytes before the byte holding the fault
  };
  const OffsetCase offsets[] = {
      {StoredBlock(d4000, false) + std::string(1, '\x07'), 4005},
      {bigStream + std::string(1, '\x07'), bigStream.size()},
      {badLength, 3005},
  };
  for (const OffsetCase& c : offsets) {
    ZipEntry e = RawDeflate(c.stream, "");
    // A size far beyond the real output, so that the size check cannot end the stream before the
    // decoder meets the fault.
    e.uncompressedSize = 1 << 30;
    auto archive = Open(BuildZip({e}));
    ASSERT_NE(archive, nullptr);
    auto stream = archive->OpenEntry(ListEntries(*archive)[0]);
    ASSERT_TRUE(stream.Ok());
    Drained d = Drain(*stream.Value());
    ASSERT_EQ(d.state, ReadState::kError);
    uint64_t named = NamedOffset(d.error);
    EXPECT_GE(named, c.faultAt) << d.error;
    EXPECT_LE(named, c.faultAt + 8) << d.error;
  }
}

TEST_F(ZipFileTest, EveryTruncationOfASmallDeflatedEntryFailsCleanly) {
  const std::string content = TextBytes(3000) + NoiseBytes(300, 3) + TextBytes(500);
  const std::string full = DeflateRaw(content, 9);
  ASSERT_GT(full.size(), 100u);
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(full.size()));
    // The entry is built from the full content, so size and CRC-32 stay those of the complete data
    // while payload and compressed size shrink together. The central directory follows the cut
    // directly and must not be taken for more compressed data.
    ZipEntry e = ZipEntry::Deflated("x", content);
    e.payload = full.substr(0, cut);
    e.compressedSize = cut;
    auto archive = Open(BuildZip({e}));
    ASSERT_NE(archive, nullptr);
    auto stream = archive->OpenEntry(ListEntries(*archive)[0]);
    ASSERT_TRUE(stream.Ok());
    for (size_t piece : {size_t{32 * 1024}, size_t{97}}) {
      // The small piece size is tried on one cut in 37, which limits the number of extra runs.
      if (piece == 97 && cut % 37 != 0) continue;
      // Each piece size needs a fresh stream, because one that has failed delivers nothing more.
      auto again = archive->OpenEntry(ListEntries(*archive)[0]);
      Drained d = Drain(*again.Value(), piece);
      ASSERT_EQ(d.state, ReadState::kError);
      EXPECT_EQ(d.error, UnexpectedEnd());
      EXPECT_LE(d.bytes.size(), content.size());
      EXPECT_EQ(d.bytes, content.substr(0, d.bytes.size()));
    }
  }
}

TEST_F(ZipFileTest, SmallReadsDeliverTheSameBytes) {
  const std::string content = TextBytes(70000) + NoiseBytes(40000, 5) + TextBytes(9000);
  const std::string archive = BuildZip({ZipEntry::Deflated("x", content), ZipEntry::Stored("y", content)});
  auto opened = Open(archive);
  ASSERT_NE(opened, nullptr);
  for (size_t entry : {0, 1}) {
    // The sizes run from single bytes to 300000, which is more than the 119000 bytes of content,
    // so a buffer larger than the whole entry is covered too.
    for (size_t piece : {1, 7, 1000, 32768, 300000}) {
      SCOPED_TRACE("entry " + std::to_string(entry) + " piece " + std::to_string(piece));
      auto stream = opened->OpenEntry(ListEntries(*opened)[entry]);
      ASSERT_TRUE(stream.Ok());
      Drained d = Drain(*stream.Value(), piece);
      EXPECT_EQ(d.state, ReadState::kEnd) << d.error;
      EXPECT_BYTES_EQ(d.bytes, content);
    }
  }
}

// If the two streams shared one file position, each read would move the other's place and the
// bytes would mix. The entries differ in length and method, so one may end first; its flag stops
// further reads while the other goes on.
TEST_F(ZipFileTest, StreamsReadTheArchiveByPosition) {
  // Two streams of one archive open at once, read alternately.
  const std::string a = TextBytes(100000), b = NoiseBytes(80000, 11);
  auto archive = Open(BuildZip({ZipEntry::Deflated("a", a), ZipEntry::Stored("b", b)}));
  ASSERT_NE(archive, nullptr);
  auto sa = archive->OpenEntry(ListEntries(*archive)[0]);
  auto sb = archive->OpenEntry(ListEntries(*archive)[1]);
  ASSERT_TRUE(sa.Ok() && sb.Ok());
  std::string ga, gb;
  std::vector<uint8_t> buf(4096);
  bool doneA = false, doneB = false;
  while (!doneA || !doneB) {
    if (!doneA) {
      ReadResult r = sa.Value()->Read(buf);
      // The bytes are kept before the state is examined, since the read that reports the end may
      // also carry the last bytes.
      ga.append(reinterpret_cast<char*>(buf.data()), r.count);
      ASSERT_NE(r.state, ReadState::kError) << r.error.Text();
      doneA = r.state == ReadState::kEnd;
    }
    if (!doneB) {
      ReadResult r = sb.Value()->Read(buf);
      gb.append(reinterpret_cast<char*>(buf.data()), r.count);
      ASSERT_NE(r.state, ReadState::kError) << r.error.Text();
      doneB = r.state == ReadState::kEnd;
    }
  }
  EXPECT_BYTES_EQ(ga, a);
  EXPECT_BYTES_EQ(gb, b);
}

}  // namespace
}  // namespace extraer::testing
