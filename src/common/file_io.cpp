#include "common/file_io.h"
#include "common/memory.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace extraer {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text ? text : "";
  if (out.empty() || out.rfind("Unknown error", 0) == 0) {
    // "errno N" and the lower-case first letter are fixed on purpose: logs
    // and callers match on these texts.
    return "errno " + std::to_string(err);
  }
  out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// "OP PATH: TEXT" is a fixed shape on purpose: logs and callers match on it.
Error SysError(std::string_view op, std::string_view path, int err) {
  const std::string description = ErrnoText(err);
  // The path may be a name of megabytes from an archive: the text's memory
  // is asked for with a check.
  std::string text;
  if (!TryReserve(text, op.size() + 1 + path.size() + 2 + description.size())) return Error(kNoMemoryText);
  text += op;
  text += ' ';
  text += path;
  text += ": ";
  text += description;
  return Error(std::move(text));
}

bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

void Fd::Close() {
  if (fd_ >= 0) {
    (void)::close(fd_);
    fd_ = -1;
  }
}

Result<Fd> OpenFile(const std::string& path, int flags, unsigned mode) {
  if (HasNul(path)) return SysError("open", path, EINVAL);
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return SysError("open", path, errno);
  }
}

int64_t ReadSome(int fd, void* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int64_t PreadSome(int fd, void* buf, size_t size, uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int WriteAll(int fd, const void* buf, size_t size) {
  const char* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

ReadResult FileStream::Read(std::span<uint8_t> buf) {
  int64_t n = ReadSome(fd_, buf.data(), buf.size());
  if (n < 0) return ReadResult::Fail(0, SysError("read", path_, static_cast<int>(-n)));
  if (n == 0) return ReadResult::End(0);
  return ReadResult::More(static_cast<size_t>(n));
}

bool FileStream::SkipWithoutReading(uint64_t n, uint64_t* passed) {
  struct stat st;
  if (seekable_ == Seekable::kUnknown) {
    seekable_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? Seekable::kYes : Seekable::kNo;
  }
  if (seekable_ == Seekable::kNo) return false;
  // The size is taken now, not at open: the position must stop where a read
  // would have found the end. Any failure here leaves the position as it was
  // and the caller reads instead, meeting the failure (if real) in a read.
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0 || ::fstat(fd_, &st) != 0) return false;
  const uint64_t at = static_cast<uint64_t>(pos);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t left = size > at ? size - at : 0;
  const uint64_t step = n < left ? n : left;
  if (step > 0 && ::lseek(fd_, static_cast<off_t>(at + step), SEEK_SET) < 0) return false;
  *passed = step;
  return true;
}

}  // namespace extraer
