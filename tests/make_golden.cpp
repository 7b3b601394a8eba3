// Writes the golden archives of tests/data/rar with the project's own test
// writers: make_golden DIR (DIR is tests/data/rar; run by hand when they
// change, then check the new files in). decode/NAME.rar holds one entry whose
// bytes are decode/NAME.out; errors/NAME.rar fails with the walk line in
// errors/NAME.err (tests/rar/golden_test.cpp reads both).
#include <cstdio>
#include <string>

#include "common/crc32.h"
#include "support/ppmd_h_encoder.h"
#include "support/random_bytes.h"
#include "support/rar4_stream_writer.h"
#include "support/rar5_stream_writer.h"
#include "support/rar_writer.h"
#include "support/temp_dir.h"

using namespace extraer::testing;

namespace {

uint32_t CrcOf(const std::string& s) { return extraer::Crc32(0, reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string Rar4Archive(const std::string& name, const std::string& packed, const std::string& plain,
                        uint8_t method = 0x33) {
  Rar4FileOptions o;
  o.method = method;
  o.unpVer = 29;
  o.unpSize = plain.size();
  o.crc = CrcOf(plain);
  return Rar4Marker() + Rar4Main() + Rar4File(name, packed, o) + Rar4End();
}

std::string Rar5Archive(const std::string& name, const std::string& packed, const std::string& plain) {
  Rar5FileOptions o;
  o.compInfo = 3u << 7;  // method 3, a 128 KiB dictionary
  o.unpSize = plain.size();
  o.crc = CrcOf(plain);
  return Rar5Marker() + Rar5Main() + Rar5File(name, packed, o) + Rar5End();
}

const std::string kText =
    "A golden stream is decoded by every build the same way; when it is not, the decoder changed.\n";

// RAR 1.5-4.x LZ: every kind of match, and a second table block sent as
// differences to the first.
std::string Rar4Lz(std::string* plain) {
  Rar4StreamWriter w;
  w.Tables(Rar4Lengths::Flat());
  std::string p = kText + RandomBytes(300, 4);
  w.Literals(p);
  auto copy = [&](uint32_t length, uint32_t distance) {
    for (uint32_t i = 0; i < length; ++i) p.push_back(p[p.size() - distance]);
  };
  w.Match(40, 96);  // new distance, slot with plain extra bits
  copy(40, 96);
  w.Match(12, 0x105);  // a far slot: low four bits from their own table
  copy(12, 0x105);
  w.ShortDistance(3);  // two bytes three back
  copy(2, 3);
  w.OldDistance(1, 9);  // the distance before last (3, 0x105, 96): 0x105
  copy(9, 0x105);
  w.RepeatLast();  // length 9 at distance 0x105 again
  copy(9, 0x105);
  w.NewTablesFollow();
  w.Tables(Rar4Lengths::Flat(), true);
  w.Literals(kText);
  p += kText;
  w.Match(100, static_cast<uint32_t>(kText.size()));
  copy(100, static_cast<uint32_t>(kText.size()));
  w.EndOfFile(false);
  *plain = p;
  return w.Finish();
}

// RAR 1.5-4.x PPMd: one block of order 6 in 1 MiB.
std::string Rar4Ppmd(std::string* plain) {
  std::string p;
  for (int i = 0; i < 20; ++i) p += kText;
  constexpr uint8_t kEsc = 2;
  PpmdHEncoder enc;
  if (!enc.Start(size_t{1} << 20, 6)) return "";
  for (char ch : p) enc.Encode(static_cast<uint8_t>(ch));
  enc.Encode(kEsc);  // the end of the data: escape, 2
  enc.Encode(2);
  Rar4StreamWriter w;
  w.PpmBlock(0x20 | 5, 0, 0, enc.Finish());
  *plain = p;
  return w.Finish();
}

// RAR 5.0 LZ: new and repeated distances over two blocks, the second with
// new tables.
std::string Rar5Lz(std::string* plain) {
  Rar5StreamWriter w;
  w.Literals(kText);
  w.Literals(RandomBytes(400, 5));
  w.Match(30, 400);
  w.Match(7, 30);
  w.RepeatMatch(1, 11);
  w.RepeatLast();
  Rar5Lengths next = DefaultRar5Lengths();
  w.EndBlock(&next);
  w.Literals(kText);
  w.Match(300, kText.size());
  *plain = w.Plain();
  return w.Finish();
}

// RAR 5.0 filters: a delta block of 3 channels and an E8 block.
std::string Rar5Filters(std::string* plain) {
  std::string samples;
  for (int i = 0; i < 300; ++i)
    samples += std::string{static_cast<char>(i), static_cast<char>(2 * i), static_cast<char>(100 - i)};
  std::string code = RandomBytes(200, 6);
  for (size_t at : {10, 50, 120}) code[at] = static_cast<char>(0xE8);
  std::string coded = code;
  Rar5ForwardE8(reinterpret_cast<uint8_t*>(coded.data()), coded.size(), static_cast<uint32_t>(samples.size()), false);
  Rar5StreamWriter w;
  w.Filter(0, static_cast<uint32_t>(samples.size()), 0, 3);
  w.Literals(ForwardDelta(samples, 3));
  w.Filter(0, static_cast<uint32_t>(code.size()), 1);
  w.Literals(coded);
  *plain = samples + code;
  return w.Finish();
}

void Put(const std::string& dir, const std::string& name, const std::string& archive, const std::string& expect,
         const char* ext) {
  WriteFile(dir + "/" + name + ".rar", archive);
  WriteFile(dir + "/" + name + ext, expect);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_golden DIR\n");
    return 2;
  }
  const std::string decode = std::string(argv[1]) + "/decode";
  const std::string errors = std::string(argv[1]) + "/errors";
  std::string plain;

  std::string packed = Rar4Lz(&plain);
  Put(decode, "rar4-lz", Rar4Archive("lz.bin", packed, plain), plain, ".out");
  const std::string rar4Packed = packed, rar4Plain = plain;
  packed = Rar4Ppmd(&plain);
  Put(decode, "rar4-ppmd", Rar4Archive("ppmd.txt", packed, plain, 0x35), plain, ".out");
  packed = Rar5Lz(&plain);
  Put(decode, "rar5-lz", Rar5Archive("lz.bin", packed, plain), plain, ".out");
  const std::string rar5Packed = packed, rar5Plain = plain;
  packed = Rar5Filters(&plain);
  Put(decode, "rar5-filters", Rar5Archive("filters.bin", packed, plain), plain, ".out");

  // The LZ stream cut in its last table block.
  Put(errors, "rar4-lz-cut", Rar4Archive("lz.bin", rar4Packed.substr(0, rar4Packed.size() - 20), rar4Plain),
      "read: rar: compressed data ended too soon\n", ".err");
  // A match 200 bytes before the first byte of the entry.
  Rar5StreamWriter far;
  far.Literals("abc");
  far.Match(5, 200);
  std::string farPlain = far.Plain();
  Put(errors, "rar5-distance-before-start", Rar5Archive("far.bin", far.Finish(), farPlain),
      "read: rar: corrupt compressed data\n", ".err");
  // Good data under a block header whose check byte is off by one.
  Rar5StreamWriter bad;
  bad.corruptChecksum = true;
  bad.Literals(kText);
  Put(errors, "rar5-block-checksum", Rar5Archive("bad.bin", bad.Finish(), kText),
      "next: rar: corrupt compressed data\n", ".err");
  // The right bytes under the wrong CRC-32.
  Rar5FileOptions o;
  o.compInfo = 3u << 7;
  o.unpSize = rar5Plain.size();
  o.crc = CrcOf(rar5Plain) ^ 1;
  Put(errors, "rar5-file-checksum", Rar5Marker() + Rar5Main() + Rar5File("lz.bin", rar5Packed, o) + Rar5End(),
      "read: rar: bad file checksum\n", ".err");
  return 0;
}
