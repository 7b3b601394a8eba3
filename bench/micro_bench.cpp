// Micro-benchmarks of the pieces the extraction time is made of. The
// archives come from EXTRAER_BENCH_ZIP, EXTRAER_BENCH_RAR5 and
// EXTRAER_BENCH_RAR4; a benchmark whose input is not set is skipped.
// Bytes processed are output bytes, so the rates compare with the table of
// bench/run.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "common/crc32.h"
#include "common/file_io.h"
#include "extract/write_entry.h"
#include "rar/rar_reader.h"
#include "zip/zip_reader.h"

namespace {

using extraer::ByteStream;
using extraer::ReadResult;
using extraer::ReadState;

// The decoders hand out 32 KiB pieces in the program; so do these loops.
constexpr size_t kPiece = 32 * 1024;

class SpanStream final : public ByteStream {
 public:
  explicit SpanStream(const std::string& data) : data_(data) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return pos_ < data_.size() ? ReadResult::More(n) : ReadResult::End(n);
  }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

std::string ReadFile(const char* path) {
  std::string out;
  auto fd = extraer::OpenFile(path, O_RDONLY);
  if (!fd.Ok()) return out;
  char buf[1 << 16];
  for (;;) {
    int64_t n = extraer::ReadSome(fd.Value().Get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads a stream to its end; returns the byte count, or -1 on an error.
int64_t Drain(ByteStream* s, uint8_t* buf) {
  int64_t total = 0;
  for (;;) {
    ReadResult r = s->Read(std::span<uint8_t>(buf, kPiece));
    total += static_cast<int64_t>(r.count);
    if (r.state == ReadState::kEnd) return total;
    if (r.state == ReadState::kError) return -1;
  }
}

void BM_Crc32(benchmark::State& state) {
  std::vector<uint8_t> data(kPiece);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = extraer::Crc32(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc32);

// Every entry of a ZIP archive through its decoder (ISA-L for DEFLATE) and
// the CRC-32 check, nothing written.
void BM_ZipEntries(benchmark::State& state) {
  const char* path = getenv("EXTRAER_BENCH_ZIP");
  if (!path) return state.SkipWithError("EXTRAER_BENCH_ZIP not set");
  std::vector<uint8_t> buf(kPiece);
  int64_t bytes = 0;
  for (auto _ : state) {
    auto archive = extraer::zip::Archive::Open(path);
    if (!archive.Ok()) return state.SkipWithError(archive.GetError().Text().c_str());
    for (;;) {
      auto next = archive.Value()->NextEntry();
      if (!next.Ok()) return state.SkipWithError(next.GetError().Text().c_str());
      if (next.Value() == nullptr) break;
      const extraer::zip::Entry& e = *next.Value();
      if (e.isDir) continue;
      auto s = archive.Value()->OpenEntry(e);
      if (!s.Ok()) return state.SkipWithError(s.GetError().Text().c_str());
      int64_t n = Drain(s.Value().get(), buf.data());
      if (n < 0) return state.SkipWithError("entry failed");
      bytes += n;
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ZipEntries)->Unit(benchmark::kMillisecond);

// A whole RAR archive decoded from memory (container, decoder, filters,
// checksums), nothing written.
void RarArchive(benchmark::State& state, const char* var) {
  const char* path = getenv(var);
  if (!path) return state.SkipWithError((std::string(var) + " not set").c_str());
  const std::string data = ReadFile(path);
  std::vector<uint8_t> buf(kPiece);
  int64_t bytes = 0;
  for (auto _ : state) {
    SpanStream source(data);
    auto reader = extraer::rar::Reader::Create(&source, std::string());
    if (!reader.Ok()) return state.SkipWithError(reader.GetError().Text().c_str());
    extraer::rar::Entry entry;
    for (;;) {
      auto next = reader.Value()->Next(&entry);
      if (!next.Ok()) return state.SkipWithError(next.GetError().Text().c_str());
      if (next.Value() == extraer::rar::NextResult::kEnd) break;
      if (entry.isDir) continue;
      int64_t n = Drain(&reader.Value()->Data(), buf.data());
      if (n < 0) return state.SkipWithError("entry failed");
      bytes += n;
    }
  }
  state.SetBytesProcessed(bytes);
}
void BM_Rar5Archive(benchmark::State& state) { RarArchive(state, "EXTRAER_BENCH_RAR5"); }
void BM_Rar4Archive(benchmark::State& state) { RarArchive(state, "EXTRAER_BENCH_RAR4"); }
BENCHMARK(BM_Rar5Archive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rar4Archive)->Unit(benchmark::kMillisecond);

// WriteEntry of one file of state.range(0) bytes: open, 32 KiB writes, close.
void BM_WriteEntry(benchmark::State& state) {
  char dirTemplate[] = "/tmp/extraer-micro-XXXXXX";
  if (!mkdtemp(dirTemplate)) return state.SkipWithError("mkdtemp failed");
  const std::string dir = dirTemplate;
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    SpanStream source(data);
    auto s = extraer::WriteEntry(dir, "f", false, &source);
    if (!s.Ok()) return state.SkipWithError(s.GetError().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  unlink((dir + "/f").c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_WriteEntry)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
