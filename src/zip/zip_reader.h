// ZIP archive reader: opens an archive file by path, lists its central
// directory and hands out each entry's data as a ByteStream. Stored and
// DEFLATE entries only; nothing is ever decrypted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "common/error.h"
#include "common/file_io.h"

namespace extraer::zip {

struct Entry {
  std::string name;  // raw bytes as stored, no character-set conversion
  bool isDir = false;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  // Where the local header lies in the file, the stub shift already applied.
  // A damaged archive may put it before the start of the file.
  int64_t localHeaderOffset = 0;
};

namespace detail {
struct Scratch;
}

class Archive {
 public:
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // On failure nothing stays open. Errors: "open PATH: ...", "stat PATH: ...",
  // "read PATH: ...", or the reader's not-valid / unexpected-end / end-of-file
  // texts.
  static Result<std::unique_ptr<Archive>> Open(const std::string& path);

  // Central-directory order.
  const std::vector<Entry>& Entries() const { return entries_; }

  // Reads the entry's local header and prepares its decoder. The stream reads
  // this archive's file by position and must not outlive the archive.
  Result<std::unique_ptr<ByteStream>> OpenEntry(const Entry& entry);

  // Closes the file; streams still open must not be read afterwards.
  void Close() { fd_.Close(); }

 private:
  Archive() = default;

  std::string path_;
  Fd fd_;
  uint64_t size_ = 0;
  std::vector<Entry> entries_;
  // Buffers lent to one open stream at a time so that a run over thousands
  // of small entries does not allocate and fault in fresh pages per entry.
  std::unique_ptr<detail::Scratch> spare_;
};

}  // namespace extraer::zip
