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
#include <random>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "common/crc32.h"
#include "common/file_io.h"
#include "extract/write_entry.h"
#include "rar/decode/code_lengths.h"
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

// Code lengths of a complete, roughly balanced code over `used` of `symbols`
// symbols, the others unused (0), as a block's tables send them: a large
// alphabet of which a block uses some part.
std::vector<uint8_t> BlockLengths(size_t symbols, size_t used, std::mt19937& rng) {
  std::vector<uint8_t> lengths(used, 0);
  // Split a shortest code in two until there are `used` codes: lengths of a
  // complete, roughly balanced code.
  lengths[0] = 0;
  for (size_t have = 1; have < used; ++have) {
    size_t pick = rng() % have;
    for (int k = 0; k < 2; ++k) {
      const size_t other = rng() % have;
      if (lengths[other] < lengths[pick]) pick = other;
    }
    ++lengths[pick];
    lengths[have] = lengths[pick];
  }
  std::vector<uint8_t> all(symbols, 0);
  std::vector<size_t> where(symbols);
  for (size_t i = 0; i < symbols; ++i) where[i] = i;
  std::shuffle(where.begin(), where.end(), rng);
  std::sort(where.begin(), where.begin() + static_cast<ptrdiff_t>(used));
  for (size_t i = 0; i < used; ++i) all[where[i]] = lengths[i];
  return all;
}

// The four Huffman tables of a RAR 5.0 block built from their code lengths,
// as every block that sends new tables does.
void BM_Rar5TablesBuild(benchmark::State& state) {
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> blocks;
  for (int b = 0; b < 64; ++b) {
    std::vector<uint8_t> all = BlockLengths(306, 130, rng);
    for (auto [n, used] : {std::pair<size_t, size_t>{64, 40}, {16, 16}, {44, 28}}) {
      std::vector<uint8_t> part = BlockLengths(n, used, rng);
      all.insert(all.end(), part.begin(), part.end());
    }
    blocks.push_back(std::move(all));
  }
  auto tables = std::make_unique<extraer::rar::detail::LzTables<306, 10, 64, 9, 16, 8, 44, 9>>();
  size_t i = 0;
  for (auto _ : state) {
    if (!tables->Build(blocks[i++ % blocks.size()].data())) return state.SkipWithError("bad lengths");
  }
}
BENCHMARK(BM_Rar5TablesBuild);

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
