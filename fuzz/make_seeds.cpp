// Writes the seed inputs of the harnesses with the tests' archive writers:
// make_seeds FUZZ_DIR writes into FUZZ_DIR/seeds/<target>/seed-*. Inputs
// found by fuzzing (regression cases) sit beside them as crash-* files.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/hostile_archives.h"
#include "support/rar5_stream_writer.h"
#include "support/rar_writer.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

using namespace extraer::testing;

namespace {

std::string root;

void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
  mkdir((root + "/seeds").c_str(), 0777);
  mkdir((root + "/seeds/" + target).c_str(), 0777);
  WriteFile(root + "/seeds/" + target + "/seed-" + name, bytes);
}

// The RAR harness takes a control byte first: bit 0 sets a password.
void RarSeed(const std::string& name, const std::string& archive, char control = 0) {
  Seed("rar_reader", name, std::string(1, control) + archive);
}

void RarSeeds() {
  Rar4FileOptions dir4;
  dir4.dir = true;
  RarSeed("rar5-links-off-size", Rar5LinksOffTheirSize());
  RarSeed("rar4-stored", Rar4Marker() + Rar4Main() + Rar4File("d", "", dir4) + Rar4File("d\\a.txt", "hola\n") +
                             Rar4File("b", "xyz") + Rar4End());
  Rar4FileOptions lz;
  lz.method = 0x33;
  lz.unpVer = 29;
  lz.unpSize = 100;
  RarSeed("rar4-lz", Rar4Marker() + Rar4Main() + Rar4File("c", std::string("\x80\x01\x02\x03\xff", 5), lz) + Rar4End());
  Rar4FileOptions enc;
  enc.extraFlags = 0x0004 | 0x0400;  // encrypted, salt
  RarSeed("rar4-encrypted", Rar4Marker() + Rar4Main() + Rar4File("e", std::string(16, 'k'), enc) + Rar4End(), 1);
  Rar4FileOptions uni;
  uni.extraFlags = 0x0200;
  uni.nameField = std::string("ab\0\x01\x02\x03", 6);
  RarSeed("rar4-unicode", Rar4Marker() + Rar4Main() + Rar4File("ab", "1", uni) + Rar4End());
  Rar4FileOptions split;
  split.extraFlags = 0x0002;
  RarSeed("rar4-split", Rar4Marker() + Rar4Main(0x0001) + Rar4File("s", "part", split) + Rar4End(0x0001));

  Rar5FileOptions dir5;
  dir5.dir = true;
  dir5.fileFlags = 0;
  RarSeed("rar5-stored", Rar5Marker() + Rar5Main() + Rar5File("d", "", dir5) + Rar5File("d/a.txt", "hola\n") +
                             Rar5File("../up", "x") + Rar5End());
  Rar5FileOptions c5;
  c5.compInfo = 1 << 7 | 2 << 10;  // method 1, dictionary 512 KiB
  c5.unpSize = 64;
  RarSeed("rar5-lz",
          Rar5Marker() + Rar5Main() + Rar5File("z", std::string("\x0b\xa1\x05\x00\x11\x22\x33", 7), c5) + Rar5End());
  Rar5FileOptions solid = c5;
  solid.compInfo |= 0x40;
  RarSeed("rar5-solid",
          Rar5Marker() + Rar5Main(0x0004) + Rar5File("s1", "abc", c5) + Rar5File("s2", "def", solid) + Rar5End());
  Rar5FileOptions unknown;
  unknown.fileFlags = 0x0008;
  RarSeed("rar5-unknown-size", Rar5Marker() + Rar5Main() + Rar5File("u", "data", unknown) + Rar5End());
  Rar5FileOptions crypt;
  // Encryption record: version 0, flags (check present), KDF count 15, salt,
  // IV, check value.
  crypt.extra =
      std::string("\x30\x01\x00\x01\x0f", 5) + std::string(16, 's') + std::string(16, 'i') + std::string(12, 'c');
  crypt.extra = Vint(crypt.extra.size()) + crypt.extra;
  RarSeed("rar5-encrypted", Rar5Marker() + Rar5Main() + Rar5File("e", std::string(16, 'q'), crypt) + Rar5End(), 1);
  Rar5FileOptions redir;
  redir.extra = Vint(1 + 1 + 1 + 1 + 6) + Vint(5) + Vint(1) + Vint(0) + Vint(6) + "target";
  RarSeed("rar5-link", Rar5Marker() + Rar5Main() + Rar5File("l", "target", redir) + Rar5End());
  Rar5FileOptions split5;
  split5.headerFlags = 0x0010;
  RarSeed("rar5-split", Rar5Marker() + Rar5Main(0x0001) + Rar5File("s", "part", split5) + Rar5End(0x0001));
  RarSeed("sfx-stub", std::string(300, 'M') + Rar5Marker() + Rar5Main() + Rar5File("x", "y") + Rar5End());
}

void ZipSeed(const std::string& name, const std::string& archive) {
  Seed("zip_reader", name, std::string(1, '\0') + archive);
}

void ZipSeeds() {
  ZipSeed("stored", BuildZip({ZipEntry::Stored("d/", ""), ZipEntry::Stored("d/a.txt", "hola\n")}));
  ZipSeed("deflated", BuildZip({ZipEntry::Deflated("t.txt", std::string(300, 'a') + "bcdefg" + std::string(50, 'a'))}));
  ZipSeed("descriptor", BuildZip({ZipEntry::Deflated("d.txt", "descriptor data").WithDescriptor(),
                                  ZipEntry::Stored("n.txt", "no sig").WithDescriptor(false)}));
  ZipEntry big = ZipEntry::Stored("z64", "zip64");
  big.zip64 = true;
  ZipLayout z64;
  z64.zip64End = true;
  ZipSeed("zip64", BuildZip({big}, z64));
  ZipLayout stub;
  stub.prefix = std::string(64, 'S');
  stub.comment = "comment";
  ZipSeed("stub-comment", BuildZip({ZipEntry::Stored("s", "s")}, stub));
  ZipEntry unix = ZipEntry::Stored("u", "unix");
  unix.versionMadeBy = 3 << 8 | 20;
  unix.externalAttrs = 040755u << 16;
  ZipSeed("unix-dir-mode", BuildZip({unix}));
}

void EnvSeeds() {
  Seed("env_parse", "basic", "# c\nRAR_FOLDER=/srv/in\nexport OUTPUT_DIR = /srv/out   # x\nTZ: Europe/Madrid\r\n");
  Seed("env_parse", "quotes", "A='x\ny'\nB=\"a\\nb\\\"c\" # k\nC=x#y\nD=C:\\dir\\\n");
  Seed("env_parse", "refs", "BASE=/srv\nR=${BASE}/in\nO=\"$BASE/out\"\nL=$(cmd)\nE=\\$x\nU=${UNSET}\n");
  Seed("env_parse", "errors", "MY-VAR=1\n\"unterminated\nX=\xff\xfe\n");
  // A value doubled to 4 MiB, then copied into itself line after line: the
  // copies stop at their bound over the parse (without it, 200 GB).
  std::string copies = "A=x\n";
  for (int i = 0; i < 22; ++i) copies += "A=$A$A\n";
  for (int i = 0; i < 50000; ++i) copies += "A=$A\n";
  Seed("env_parse", "copies", copies);
}

void PathSeeds() {
  const char* names[] = {
      "docs//a/./b.txt",   "/abs/x", "../x",     "a/../../x", "a\\..\\b", "..", "", "a/b/c/../../..", "x\0y",
      "\xff\xfe/\xc3\x28", "./././", "a/./../b/"};
  int i = 0;
  for (const char* n : names) {
    std::string name(n, n[0] == 'x' ? 3 : std::char_traits<char>::length(n));
    Seed("path", std::to_string(i), std::string(1, static_cast<char>(i)) + name);
    ++i;
  }
  Seed("path", "fuzzed-dir", std::string("\xff") + "a/./b/\n../../c");
  // An output folder spelled with 50,000 "./", and a name of 100,000
  // elements: both clean in one pass, with no memory per element.
  std::string longDir = "out/";
  for (int i = 0; i < 50000; ++i) longDir += "./";
  Seed("path", "long-dir", "\xff" + longDir + "\nf");
  std::string manyElements;
  for (int i = 0; i < 100000; ++i) manyElements += "a/";
  Seed("path", "many-elements", std::string(1, '\0') + manyElements);
}

// The whole-extraction harness: control byte (bit 0: ZIP; bit 1: the output
// folder is missing), then the archive. Ordinary archives of each kind, and
// the extreme shapes: very deep, very long names, many entries.
void ExtractSeed(const std::string& name, const std::string& archive, char control) {
  Seed("extract", name, std::string(1, control) + archive);
}

std::string Repeat(const std::string& part, size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

void ExtractSeeds() {
  constexpr char kRar = 0, kZip = 1, kOutMissing = 2;
  Rar4FileOptions dir4;
  dir4.dir = true;
  ExtractSeed("rar4",
              Rar4Marker() + Rar4Main() + Rar4File("d", "", dir4) + Rar4File("d\\a.txt", "hola\n") +
                  Rar4File("../up", "x") + Rar4End(),
              kRar);
  Rar5FileOptions dir5;
  dir5.dir = true;
  dir5.fileFlags = 0;
  // A compressed entry with real matches, so that data reaches the files.
  Rar5StreamWriter w;
  w.Literals("abcabcabc hola ");
  w.Match(40, 3);
  w.RepeatMatch(0, 20);
  const std::string packed = w.Finish();
  Rar5FileOptions lz;
  lz.compInfo = 1 << 7;  // method 1, smallest dictionary
  lz.unpSize = w.Plain().size();
  lz.crc = CrcOf(w.Plain());
  ExtractSeed("rar5",
              Rar5Marker() + Rar5Main() + Rar5File("d", "", dir5) + Rar5File("d/sub", "", dir5) +
                  Rar5File("d/sub/lz.txt", packed, lz) + Rar5File("d/a.txt", "hola\n") + Rar5End(),
              kRar | kOutMissing);
  ExtractSeed("zip",
              BuildZip({ZipEntry::Stored("d/", ""), ZipEntry::Stored("d/e/", ""),
                        ZipEntry::Deflated("d/e/t.txt", std::string(300, 'a') + "bcdefg"),
                        ZipEntry::Stored("/abs.txt", "abs"), ZipEntry::Stored("../out.txt", "no")}),
              kZip);

  // 32,767 levels in one ZIP directory entry (the name field's limit), and a
  // RAR 5.0 one of 100,000 levels.
  ExtractSeed("zip-deep", BuildZip({ZipEntry::Stored(Repeat("a/", 32767), "")}), kZip | kOutMissing);
  ExtractSeed("rar5-deep", Rar5Marker() + Rar5Main() + Rar5File(Repeat("a/", 100000), "", dir5) + Rar5End(), kRar);
  // Long names: a folder path close to PATH_MAX with a file in it, then a
  // name longer than the system takes (one element past NAME_MAX, or a
  // 240,000-byte one).
  const std::string longDir = Repeat(std::string(200, 'b') + "/", 19);
  ExtractSeed("zip-long",
              BuildZip({ZipEntry::Stored(longDir, ""), ZipEntry::Stored(longDir + "f.txt", "f"),
                        ZipEntry::Stored(std::string(300, 'c'), "x")}),
              kZip);
  ExtractSeed("rar5-long",
              Rar5Marker() + Rar5Main() + Rar5File(longDir, "", dir5) + Rar5File(longDir + "f", "f") +
                  Rar5File(std::string(240000, 'n'), "x") + Rar5End(),
              kRar);
  // Many entries: a folder with 2,000 files, and as many directories.
  std::vector<ZipEntry> many = {ZipEntry::Stored("m/", "")};
  std::string manyRar = Rar5Marker() + Rar5Main();
  for (int i = 0; i < 2000; ++i) {
    const std::string number = std::to_string(i);
    many.push_back(ZipEntry::Stored(std::string("m/").append(number), ""));
    manyRar += Rar5File(std::string("d").append(number).append("/"), "", dir5);
  }
  ExtractSeed("zip-many", BuildZip(many), kZip);
  ExtractSeed("rar5-many", manyRar + Rar5End(), kRar);

  // Small copies of the shapes that once made a run work far beyond what it
  // read and wrote: filter chains, entries coded past their declared size
  // (RAR 1.5-4.x and 5.0),
  // PPMd restarts of alternating size, a salt per header, and a central
  // directory of long names.
  ExtractSeed("rar4-filter-chains", Rar4FilterChains(kRar4E8, 4000, 3, 40), kRar);
  ExtractSeed("rar4-audio-chains", Rar4FilterChains(kRar4Audio, 2000, 3, 30), kRar);
  ExtractSeed("rar4-ppmd-past-size", Rar4PpmdPastDeclaredSize(2, 2000), kRar);
  ExtractSeed("rar4-lz-past-size", Rar4LzPastDeclaredSize(20000), kRar);
  ExtractSeed("rar4-solid-lz-past-size", Rar4LzPastDeclaredSize(20000, 3, true), kRar);
  ExtractSeed("rar4-solid-ppmd-past-size", Rar4PpmdPastDeclaredSize(3, 2000, true), kRar);
  ExtractSeed("rar4-ppmd-restarts", Rar4PpmdRestarts(50), kRar);
  // Six entries of 1 byte coding 4 MiB each: past the budget if each one's
  // block or rest were decoded whole.
  ExtractSeed("rar5-past-size", Rar5PastDeclaredSize(6, false, 0), kRar);
  ExtractSeed("rar5-past-size-solid", Rar5PastDeclaredSize(6, true, 0), kRar);
  ExtractSeed("rar5-past-size-1gib", Rar5PastDeclaredSize(6, true, 13), kRar);
  ExtractSeed("rar5-salts", Rar5FreshSalts(8, ""), kRar);
  ExtractSeed("rar5-salts-data", Rar5FreshSalts(3, std::string(16, 'd')), kRar);
  ExtractSeed("rar4-header-salts", Rar4AlternatingHeaderSalts(20), kRar);
  // Five fresh salts at 2^18 in 384 bytes: an allowance per archive that
  // ignores the archive's size lets it spend far more than it read.
  ExtractSeed("rar5-salts-per-byte", Rar5FreshSalts(5, std::string(16, 'd'), 18), kRar);
  ExtractSeed("rar5-links-off-size", Rar5LinksOffTheirSize(), kRar);
  std::vector<ZipEntry> longNames;
  for (int i = 0; i < 30; ++i) longNames.push_back(ZipEntry::Stored(std::to_string(i) + std::string(3000, 'n'), ""));
  ExtractSeed("zip-long-names", BuildZip(longNames), kZip);

  // A 1 GiB dictionary, then a name of 100,000 elements; an entry past the
  // harness's 8 MiB file-size limit (the write fails with EFBIG, the run
  // goes on); names holding C1 controls and a byte outside UTF-8.
  Rar5StreamWriter one;
  one.Literals("x");
  const std::string onePacked = one.Finish();
  Rar5FileOptions dict;
  dict.compInfo = (3u << 7) | (uint64_t{13} << 10);  // method 3, 128 KiB << 13 = 1 GiB
  dict.unpSize = 1;
  dict.crc = CrcOf("x");
  ExtractSeed(
      "rar5-dict-then-long-name",
      Rar5Marker() + Rar5Main() + Rar5File("dict", onePacked, dict) + Rar5File(Repeat("a/", 100000), "y") + Rar5End(),
      kRar);
  ExtractSeed("zip-past-file-size",
              BuildZip({ZipEntry::Deflated("big", std::string(9 << 20, 'b'), 9), ZipEntry::Stored("after", "a")}),
              kZip);
  ExtractSeed("zip-c1-names",
              BuildZip({ZipEntry::Stored("c\xc2\x9b"
                                         "2J",
                                         "c"),
                        ZipEntry::Stored("n\xc2\x85/x", "n"), ZipEntry::Stored("r\x9b", "r")}),
              kZip);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds FUZZ_DIR\n");
    return 2;
  }
  root = argv[1];
  RarSeeds();
  ZipSeeds();
  EnvSeeds();
  PathSeeds();
  ExtractSeeds();
  return 0;
}
