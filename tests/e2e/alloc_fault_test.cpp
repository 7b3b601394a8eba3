// Every allocation of a run fails once, one run per allocation: the build of
// the program with the failing allocator (extraer_alloc_fault) is run over a
// set of archives of every kind with N = 1, 2, ... up to the number of
// allocations a clean run makes. Each run must end as the clean one does,
// except that the archive in which the allocation failed may fail instead of
// succeeding; no run may abort, and under the sanitizers none may leak.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rar/crypto/crypto.h"
#include "support/aes_cbc.h"
#include "support/hostile_archives.h"
#include "support/ppmd_h_encoder.h"
#include "support/rar4_stream_writer.h"
#include "support/rar5_stream_writer.h"
#include "support/rar_writer.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace extraer {
namespace {

using namespace extraer::testing;

const char kSummary[] = "- Todos los archivos .rar y .zip han sido procesados correctamente.";

std::string Text(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i) s += "linea " + std::to_string(i % 97) + " del informe anual\n";
  s.resize(size);
  return s;
}

std::string Rar4PpmdArchive() {
  const std::string plain = Text(20000);
  PpmdHEncoder enc;
  EXPECT_TRUE(enc.Start(size_t{1} << 20, 6));
  enc.Encode(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  Rar4StreamWriter w;
  w.PpmBlock(0x20 | (6 - 1), 0, 0, enc.Finish());
  return Rar4Archive({w.Finish()}, plain.size(), CrcOf(plain));
}

std::string Rar4DeltaArchive() {
  std::string plain(3000, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 / 3);
  const std::string stored = ForwardDelta(plain, 1);
  Rar4FilterRecord rec;
  rec.slot = 0;
  rec.blockLength = static_cast<uint32_t>(stored.size());
  rec.registers = {{0, 1}};
  rec.program = Rar4ForgeProgram(kRar4Delta.length, kRar4Delta.crc);
  Rar4StreamWriter w;
  w.Tables(Rar4Lengths::Flat());
  w.Filter(rec.Build());
  w.Literals(stored);
  w.EndOfFile(false);
  return Rar4Archive({w.Finish()}, plain.size(), CrcOf(plain));
}

// Two compressed entries, the second of them solid, and an encrypted copy of
// the first: the empty password's keys, as every archive extraer can open.
std::string Rar5Archive(bool encrypted) {
  Rar5StreamWriter w;
  const std::string text = Text(6000);
  w.Literals(text);
  w.Match(3000, 4000);
  // The writer keeps what the symbols stand for; the delta filter turns the
  // last 64 bytes back into `tail`.
  const std::string tail = text.substr(0, 64);
  w.Filter(0, 64, 0, 2);
  w.Literals(ForwardDelta(tail, 2));
  w.EndBlock(nullptr, true);
  const size_t first = w.StreamSize();
  const size_t split = w.Plain().size();
  const std::string firstPlain = w.Plain().substr(0, split - 64) + tail;
  w.Literals("segunda");
  w.Match(500, 7000);
  const std::string packed = w.Finish();
  const std::string& plain = w.Plain();
  Rar5FileOptions o;
  o.compInfo = 3u << 7;
  o.unpSize = split;
  o.crc = CrcOf(firstPlain);
  if (!encrypted) {
    Rar5FileOptions solid = o;
    solid.compInfo |= 0x40;
    solid.unpSize = plain.size() - split;
    solid.crc = CrcOf(plain.substr(split));
    return Rar5Marker() + Rar5Main() + Rar5File("a.txt", packed.substr(0, first), o) +
           Rar5File("b.txt", packed.substr(first), solid) + Rar5End();
  }
  static const uint8_t salt[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  static const uint8_t iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  rar::detail::Rar5Keys k;
  EXPECT_TRUE(rar::detail::DeriveRar5Keys("", salt, 15, &k));
  const std::string record = Vint(1) + Vint(0) + Vint(0) + "\x0f" +
                             std::string(reinterpret_cast<const char*>(salt), 16) +
                             std::string(reinterpret_cast<const char*>(iv), 16);
  o.extra = Vint(record.size()) + record;
  return Rar5Marker() + Rar5Main() + Rar5File("a.txt", test::RarEncrypt(k.key, 32, iv, packed.substr(0, first)), o) +
         Rar5End();
}

// A stored entry whose data is encrypted, and one behind encrypted headers.
std::string Rar4EncryptedArchive(bool headers) {
  const std::string plain = Text(3000);
  const uint8_t salt[8] = {'s', 's', 's', 's', 's', 's', 's', 's'};  // the writer's salt
  const rar::detail::Rar4Key k = test::Rar4KeyOf("", salt);
  if (!headers) {
    Rar4FileOptions o;
    o.extraFlags = 0x0004 | 0x0400;  // encrypted, salt present
    o.unpSize = plain.size();
    o.crc = CrcOf(plain);
    return Rar4Marker() + Rar4Main() + Rar4File("s.txt", test::RarEncrypt(k.key, 16, k.iv, plain), o) + Rar4End();
  }
  auto sealed = [&](const std::string& block, size_t dataSize) {
    return std::string(reinterpret_cast<const char*>(salt), 8) +
           test::RarEncrypt(k.key, 16, k.iv, block.substr(0, block.size() - dataSize)) +
           block.substr(block.size() - dataSize);
  };
  return Rar4Marker() + Rar4Main(0x0080) + sealed(Rar4File("h.txt", plain), plain.size()) + sealed(Rar4End(), 0);
}

std::string Zip64(const std::string& text) {
  ZipEntry e = ZipEntry::Deflated("u.txt", text);
  e.zip64 = true;
  ZipLayout layout;
  layout.zip64End = true;
  return BuildZip({e}, layout);
}

struct Folder {
  std::string label;
  std::string env;  // besides the settings
  std::vector<std::pair<std::string, std::string>> archives;
};

std::vector<Folder> Folders() {
  const std::string text = Text(5000);
  return {
      {"rar 5.0", "", {{"lz.rar", Rar5Archive(false)}}},
      {"rar 5.0 encrypted", "", {{"enc.rar", Rar5Archive(true)}}},
      {"rar 4", "", {{"delta.rar", Rar4DeltaArchive()}}},
      {"rar 4 encrypted", "", {{"data.rar", Rar4EncryptedArchive(false)}, {"headers.rar", Rar4EncryptedArchive(true)}}},
      {"rar 4 ppmd", "", {{"ppmd.rar", Rar4PpmdArchive()}}},
      {"zip",
       "",
       {{"a.zip", BuildZip({ZipEntry::Stored("s.txt", "stored"), ZipEntry::Deflated("t.txt", text)})},
        {"b.zip", Zip64(text.substr(100))}}},
      {".env", "A=1\nB=\"dos ${A}\"\nC='tres'\n", {{"a.zip", BuildZip({ZipEntry::Stored("x", "x")})}}},
  };
}

class AllocFaultTest : public ::testing::Test {
 protected:
  std::string Prepare(const Folder& f) {
    const std::string work = dir_.Join(std::to_string(folders_++));
    EXPECT_EQ(mkdir(work.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((work + "/in").c_str(), 0755), 0);
    EXPECT_EQ(mkdir((work + "/out").c_str(), 0755), 0);
    WriteFile(work + "/.env", f.env + "RAR_FOLDER=in\nOUTPUT_DIR=out\n");
    for (const auto& [name, bytes] : f.archives) WriteFile(work + "/in/" + name, bytes);
    return work;
  }
  RunResult Run(const std::string& work, long failAt, const std::string& countFile = "") {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC",
                                    "EXTRAER_FAIL_ALLOCATION=" + std::to_string(failAt)};
    if (!countFile.empty()) env.push_back("EXTRAER_ALLOCATION_COUNT=" + countFile);
    return RunProgram(EXTRAER_ALLOC_FAULT_BINARY, work, env);
  }
  TempDir dir_;
  int folders_ = 0;
};

// A line of a faulted run matches the clean run's line, or is the failure of
// the same archive where the clean run had its success.
bool SameOrFailed(const std::string& got, const std::string& clean) {
  if (got == clean) return true;
  for (const char* kind : {".rar", ".zip"}) {
    const std::string ok = std::string("Archivo ") + kind + " extraído correctamente: ";
    if (clean.rfind(ok, 0) != 0) continue;
    const std::string path = clean.substr(ok.size());
    if (got.rfind("Error al extraer " + path + ": ", 0) == 0) return true;
  }
  return false;
}

TEST_F(AllocFaultTest, EveryAllocationFailureEndsTheRunCleanly) {
  for (const Folder& f : Folders()) {
    SCOPED_TRACE(f.label);
    const std::string work = Prepare(f);
    const std::string countFile = work + ".count";
    const RunResult clean = Run(work, 0, countFile);
    ASSERT_EQ(clean.status, 0) << clean.rawStderr;
    ASSERT_FALSE(clean.lines.empty());
    ASSERT_EQ(clean.lines.back(), kSummary);
    for (const std::string& line : clean.lines) EXPECT_EQ(line.find("Error"), std::string::npos) << line;
    const long total = std::atol(ReadFile(countFile).c_str());
    ASSERT_GT(total, 0);

    long failedArchives = 0;
    for (long n = 1; n <= total; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
      const RunResult r = Run(work, n);
      // Running out while the .env is merged is fatal, as every failure to load it is.
      if (r.status == 1 && r.lines == std::vector<std::string>{
                                          "Error al cargar el archivo .env: not enough memory for the definitions"}) {
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.rawStderr;
      ASSERT_EQ(r.lines.size(), clean.lines.size()) << r.rawStderr;
      for (size_t i = 0; i < r.lines.size(); ++i) {
        EXPECT_TRUE(SameOrFailed(r.lines[i], clean.lines[i])) << r.lines[i] << "\nclean: " << clean.lines[i];
        if (r.lines[i] != clean.lines[i]) ++failedArchives;
      }
    }
    std::printf("%-20s %5ld allocations, %5ld runs with a failed archive\n", f.label.c_str(), total, failedArchives);
  }
}

}  // namespace
}  // namespace extraer
