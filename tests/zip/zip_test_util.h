// Helpers shared by the ZIP tests: archives written to a temporary file and
// streams read to their end the way the entry writer reads them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zip_writer.h"
#include "zip/zip_internal.h"
#include "zip/zip_reader.h"

namespace extraer::testing {

inline std::string NotValid() { return zip::detail::NotValidError().Text(); }
inline std::string Unsupported() { return zip::detail::UnsupportedMethodError().Text(); }
inline std::string Checksum() { return zip::detail::ChecksumError().Text(); }
inline std::string UnexpectedEnd() { return zip::detail::UnexpectedEndError().Text(); }
inline std::string EndOfFile() { return zip::detail::EndOfFileError().Text(); }

// Deterministic bytes that do not compress.
inline std::string NoiseBytes(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Text that compresses well but is not trivially repetitive.
inline std::string TextBytes(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += "line " + std::to_string(i) + ": the quick brown fox " + std::to_string(i * 7919 % 1000) + "\n";
  }
  s.resize(n);
  return s;
}

// A layout with some fields set: Layout([](ZipLayout& l) { l.count = 1; }).
template <class F>
ZipLayout Layout(F set) {
  ZipLayout layout;
  set(layout);
  return layout;
}

struct Drained {
  std::string bytes;
  ReadState state = ReadState::kMore;
  std::string error;
};

// Reads like the entry writer: 32 KiB pieces, bytes kept before the state
// is looked at.
inline Drained Drain(ByteStream& stream, size_t piece = 32 * 1024) {
  Drained d;
  std::vector<uint8_t> buf(piece);
  for (int guard = 0; guard < 1 << 20; ++guard) {
    ReadResult r = stream.Read(buf);
    d.bytes.append(reinterpret_cast<const char*>(buf.data()), r.count);
    if (r.state != ReadState::kMore) {
      d.state = r.state;
      d.error = r.error.Text();
      return d;
    }
  }
  ADD_FAILURE() << "stream never ended";
  return d;
}

// Every entry of an opened archive, walked from the first.
inline std::vector<zip::Entry> ListEntries(zip::Archive& archive) {
  std::vector<zip::Entry> out;
  archive.RewindEntries();
  for (;;) {
    auto next = archive.NextEntry();
    if (!next.Ok()) {
      ADD_FAILURE() << "entry walk failed: " << next.GetError().Text();
      return out;
    }
    if (next.Value() == nullptr) return out;
    out.push_back(*next.Value());
  }
}

class ZipFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes, const std::string& name = "a.zip") {
    std::string path = dir_.Join(name);
    WriteFile(path, bytes);
    return path;
  }

  // Opens the archive or records the failure text in *error.
  std::unique_ptr<zip::Archive> Open(const std::string& bytes, std::string* error = nullptr) {
    auto opened = zip::Archive::Open(Write(bytes));
    if (!opened.Ok()) {
      if (error) *error = opened.GetError().Text();
      return nullptr;
    }
    return std::move(opened).Value();
  }

  // The single entry's data, read to its end.
  Drained ReadOnly(const std::string& bytes, size_t entry = 0) {
    std::string error;
    auto archive = Open(bytes, &error);
    if (!archive) {
      ADD_FAILURE() << "open failed: " << error;
      return {};
    }
    auto stream = archive->OpenEntry(ListEntries(*archive).at(entry));
    if (!stream.Ok()) {
      ADD_FAILURE() << "entry open failed: " << stream.GetError().Text();
      return {};
    }
    return Drain(*stream.Value());
  }

  TempDir dir_;
};

}  // namespace extraer::testing
