// Pieces shared by the ZIP reader's source files; not part of its interface.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/byte_stream.h"
#include "common/endian.h"
#include "common/error.h"

namespace extraer::zip::detail {

// The reader's own failure texts, one per role.
Error NotValidError();
Error UnsupportedMethodError();
Error ChecksumError();
Error UnexpectedEndError();  // data, descriptor or central header cut short
Error EndOfFileError();      // a fixed-position record the file cannot hold
Error CorruptInputError(uint64_t offset);
Error DirectoryMemoryError();    // a buffer for reading the central directory
Error EntryMemoryError();        // a buffer or decoder state for an entry's data
Error ExactDecoderSetupError();  // zlib, which redoes a damaged entry, cannot start

// Reads exactly size bytes at offset unless the file ends first. Returns the
// number read (short only at the end of the file) or "read PATH: ...".
Result<size_t> PreadFull(int fd, const std::string& path, uint8_t* buf, size_t size, uint64_t offset);

// Compressed input is read in pieces this large.
inline constexpr size_t kInputChunk = 128 * 1024;

// Buffers that live as long as the archive and are lent to one stream at a
// time.
struct Scratch {
  // Null when the input buffer cannot be allocated.
  static std::unique_ptr<Scratch> Create();

  std::unique_ptr<uint8_t[]> input;
  std::unique_ptr<inflate_state> isal;  // made on the first DEFLATE entry
};

// Front-to-back reads by position in large pieces, for the central
// directory, whose headers are small and many. The piece buffer belongs to
// the caller.
class SequentialReader {
 public:
  SequentialReader() = default;
  SequentialReader(int fd, const std::string* path, uint64_t pos, uint8_t* buf, size_t cap)
      : fd_(fd), path_(path), pos_(pos), buf_(buf), cap_(cap) {}

  // Copies up to size bytes; short only where the file ends.
  Result<size_t> Read(uint8_t* dst, size_t size);

 private:
  int fd_ = -1;
  const std::string* path_ = nullptr;
  uint64_t pos_ = 0;
  uint8_t* buf_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool eof_ = false;
};

// One entry's compressed bytes: [start, start+length) of the archive file,
// cut short where the file ends.
class PackedRange {
 public:
  PackedRange(int fd, const std::string* path, uint64_t start, uint64_t length, uint8_t* buf, size_t cap)
      : fd_(fd), path_(path), start_(start), length_(length), buf_(buf), cap_(cap) {}

  // The next piece, or an empty span once the input is used up (length
  // reached or the file ended).
  Result<std::span<const uint8_t>> Next();
  bool Exhausted() const { return eof_ || pos_ >= length_; }
  // Back to the first byte, for a second decoding pass.
  void Rewind() {
    pos_ = 0;
    eof_ = false;
  }

 private:
  int fd_;
  const std::string* path_;
  uint64_t start_;
  uint64_t length_;
  uint64_t pos_ = 0;
  bool eof_ = false;
  uint8_t* buf_;
  size_t cap_;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // What the decoder produced into out in one call, and whether the data goes
  // on, ended, or failed after those bytes.
  // REQUIRES: !out.empty(). A kMore result carries at least one byte.
  virtual ReadResult Decode(std::span<uint8_t> out) = 0;
};

std::unique_ptr<Decoder> NewStoredDecoder(PackedRange* in);
// isal is the state to use for the fast pass; it must outlive the decoder.
std::unique_ptr<Decoder> NewInflateDecoder(PackedRange* in, inflate_state* isal);

}  // namespace extraer::zip::detail
