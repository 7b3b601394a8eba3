// Packs one file as a RAR 1.5-4.x archive of a single PPMd block, written by
// the tests' own PPMd encoder, for the benchmark's PPMd workloads:
//   make_ppmd_rar ORDER MODEL_MIB INPUT ARCHIVE ENTRY_NAME
// ORDER 2..16 (the block header's plain range), MODEL_MIB 1..256.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "support/ppmd_h_encoder.h"
#include "support/rar4_stream_writer.h"
#include "support/rar_writer.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

using namespace extraer::testing;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: make_ppmd_rar ORDER MODEL_MIB INPUT ARCHIVE ENTRY_NAME\n");
    return 2;
  }
  const int order = std::atoi(argv[1]);
  const int mib = std::atoi(argv[2]);
  if (order < 2 || order > 16 || mib < 1 || mib > 256) {
    std::fprintf(stderr, "make_ppmd_rar: order 2..16 and 1..256 MiB\n");
    return 2;
  }
  const std::string plain = ReadFile(argv[3]);
  // The default escape character 2 stands for itself when followed by 1;
  // the stream ends with the end-of-data code (escape, 2).
  constexpr uint8_t kEsc = 2;
  PpmdHEncoder enc;
  if (!enc.Start(static_cast<size_t>(mib) << 20, order)) {
    std::fprintf(stderr, "make_ppmd_rar: no model\n");
    return 1;
  }
  for (char ch : plain) {
    const uint8_t b = static_cast<uint8_t>(ch);
    enc.Encode(b);
    if (b == kEsc) enc.Encode(1);
  }
  enc.Encode(kEsc);
  enc.Encode(2);
  Rar4StreamWriter w;
  w.PpmBlock(static_cast<uint8_t>(0x20 | (order - 1)), mib - 1, 0, enc.Finish());
  Rar4FileOptions o;
  o.method = 0x35;  // "best"
  o.unpVer = 29;
  o.unpSize = plain.size();
  o.crc = CrcOf(plain);
  WriteFile(argv[4], Rar4Marker() + Rar4Main() + Rar4File(argv[5], w.Finish(), o) + Rar4End());
  std::fprintf(stderr, "make_ppmd_rar: %zu bytes, order %d, %d MiB, %d model restarts\n", plain.size(), order, mib,
               enc.Restarts());
  return 0;
}
