// Thin system-call layer: a move-only descriptor, EINTR retried, and failures
// worded "op path: description" with the system's description lower-cased.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "common/error.h"

namespace extraer {

// The system's description of an error number with a lower-case first
// letter; "errno N" when the system has none.
std::string ErrnoText(int err);

// "op path: description".
Error SysError(std::string_view op, std::string_view path, int err);

// Paths are byte strings that may hold a zero byte; the system would cut such
// a path short, so every call below refuses it with EINVAL first.
bool HasNul(std::string_view path);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // The outcome of close is ignored everywhere in this program.
  void Close();

 private:
  int fd_ = -1;
};

// open(path, flags, mode) with EINTR retried; the error is "open path: ...".
Result<Fd> OpenFile(const std::string& path, int flags, unsigned mode = 0);

// read() with EINTR retried. Returns bytes read (0 at end) or -errno.
int64_t ReadSome(int fd, void* buf, size_t size);
// pread() likewise.
int64_t PreadSome(int fd, void* buf, size_t size, uint64_t offset);
// Writes all of buf; returns 0 or errno.
int WriteAll(int fd, const void* buf, size_t size);

// A ByteStream over an open descriptor, read front to back. Read errors are
// "read path: description". Over a regular file, skips move the file
// position forward instead of reading; a pipe or device is read through.
class FileStream final : public ByteStream {
 public:
  FileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ReadResult Read(std::span<uint8_t> buf) override;
  bool SkipWithoutReading(uint64_t n, uint64_t* passed) override;

 private:
  enum class Seekable { kUnknown, kYes, kNo };

  int fd_;
  std::string path_;
  Seekable seekable_ = Seekable::kUnknown;
};

}  // namespace extraer
