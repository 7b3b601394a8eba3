// ZIP archive reader: opens an archive file by path, lists its central
// directory and hands out each entry's data as a ByteStream. Stored and
// DEFLATE entries only; nothing is ever decrypted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
struct Directory;
}  // namespace detail

class Archive {
 public:
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Checks the whole central directory, keeping none of it but its place
  // and its entry count. On failure nothing stays open. Errors: "open PATH:
  // ...", "stat PATH: ...", "read PATH: ...", the reader's not-valid /
  // unexpected-end / end-of-file texts, or not enough memory for the
  // central directory.
  static Result<std::unique_ptr<Archive>> Open(const std::string& path);

  // Entries in central-directory order, read again from the file one header
  // at a time, so that memory does not grow with the directory (tens of
  // thousands of 64 KiB names would not fit). Null after the last entry.
  // The entry belongs to the archive and is replaced by the next call. A
  // failure here means the file changed or could not be read again since
  // Open; its texts are Open's.
  Result<const Entry*> NextEntry();
  // The next NextEntry gives the first entry again.
  void RewindEntries();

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
  std::unique_ptr<detail::Directory> directory_;
  // Buffers lent to one open stream at a time so that a run over thousands
  // of small entries does not allocate and fault in fresh pages per entry.
  std::unique_ptr<detail::Scratch> spare_;
};

}  // namespace extraer::zip
