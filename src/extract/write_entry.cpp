#include "extract/write_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.h"
#include "common/memory.h"
#include "common/path.h"
#include "common/work_meter.h"

namespace extraer {
namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;

// A path and its leading parts (prefixes that end at an element's end). The
// system calls take a prefix ended in place by a temporary zero byte, so a
// walk over a name of any depth makes one copy of it and no allocation per
// element. A prefix is given either whole or, with the descriptor of its
// parent prefix, as its last element alone; the system then resolves one
// element instead of all of them. A zero byte in a prefix is refused with
// EINVAL instead of cutting the prefix short.
class PathPrefixes {
 public:
  explicit PathPrefixes(const std::string& path) : buf_(path), firstNul_(path.find('\0')) {}

  std::string Prefix(size_t len) const { return buf_.substr(0, len); }

  // stat (follow) or lstat of the whole prefix; 0 or the error number.
  int Stat(size_t len, struct stat* st, bool follow) {
    if (len > firstNul_) return EINVAL;
    Terminate t(buf_, len);
    return (follow ? ::stat(buf_.c_str(), st) : ::lstat(buf_.c_str(), st)) == 0 ? 0 : errno;
  }

  // The calls below take the prefix [0, len) whole when parentFd is -1, and
  // its last element [from, len) relative to parentFd otherwise.
  int MakeDir(int parentFd, size_t from, size_t len) {
    if (len > firstNul_) return EINVAL;
    Terminate t(buf_, len);
    int rc = parentFd < 0 ? ::mkdir(buf_.c_str(), 0777) : ::mkdirat(parentFd, buf_.c_str() + from, 0777);
    return rc == 0 ? 0 : errno;
  }
  bool IsDirNoFollow(int parentFd, size_t from, size_t len) {
    if (len > firstNul_) return false;
    Terminate t(buf_, len);
    struct stat st;
    int rc =
        parentFd < 0 ? ::lstat(buf_.c_str(), &st) : ::fstatat(parentFd, buf_.c_str() + from, &st, AT_SYMLINK_NOFOLLOW);
    return rc == 0 && S_ISDIR(st.st_mode);
  }
  // A descriptor for the directory at the prefix, following links as a
  // path lookup does; invalid when it cannot be had.
  Fd OpenDir(int parentFd, size_t from, size_t len) {
    if (len > firstNul_) return Fd();
    Terminate t(buf_, len);
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    return Fd(parentFd < 0 ? ::open(buf_.c_str(), kFlags) : ::openat(parentFd, buf_.c_str() + from, kFlags));
  }

 private:
  // Puts a zero byte at len and restores the byte there when done.
  class Terminate {
   public:
    Terminate(std::string& s, size_t len) : s_(s), len_(len), saved_(s[len]) { s_[len_] = '\0'; }
    ~Terminate() { s_[len_] = saved_; }

   private:
    std::string& s_;
    size_t len_;
    char saved_;
  };

  std::string buf_;
  size_t firstNul_;
};

// In a cleaned path ("/" between elements, none at the end, a lone leading
// "/" for the root): the length of the prefix without its last element, or 0
// when the prefix has only one element.
size_t ParentLength(std::string_view path, size_t len) {
  size_t slash = path.rfind('/', len - 1);
  return slash == std::string_view::npos ? 0 : slash;
}

// Where the element after the prefix of length len starts (len 0: the first
// element, after a leading "/").
size_t ChildStart(std::string_view path, size_t len) { return len == 0 ? (path[0] == '/' ? 1 : 0) : len + 1; }

// The length of the prefix one element longer than len.
size_t ChildLength(std::string_view path, size_t len) {
  size_t slash = path.find('/', ChildStart(path, len));
  return slash == std::string_view::npos ? path.size() : slash;
}

// The system refuses a path of PATH_MAX bytes or more before it looks at it.
// So a status query of such a prefix cannot succeed, and as a failed query
// only sends the walk on to the parent, those queries are skipped: a deep
// name costs no system calls for the part that cannot exist. Such a prefix is
// always given whole, so that its creation fails as the system decides.
bool TooLongForTheSystem(size_t len) { return len >= PATH_MAX; }

// Makes sure a directory exists at path (cleaned), creating missing ones
// outermost first. The error names the path that blocked, which may be a
// parent. The walk goes up from path to the nearest prefix that exists, then
// down again creating each one: no recursion, and linear work in the depth.
Status EnsureDir(const std::string& path) {
  PathPrefixes p(path);
  const size_t full = path.size();
  struct stat st;
  if (!TooLongForTheSystem(full)) {
    int err = p.Stat(full, &st, /*follow=*/true);
    if (err == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return SysError("mkdir", path, ENOTDIR);
    }
    // Archives list a folder after its parent, so the parent usually exists:
    // one mkdir then replaces the walk. A mkdir that fails changes nothing,
    // and the walk below decides the outcome.
    if (p.MakeDir(-1, 0, full) == 0) return {};
  }

  // Up: the nearest prefix that exists ends the climb; a non-directory there
  // stops the walk. existing is 0 when no prefix exists.
  size_t existing = 0;
  for (size_t len = ParentLength(path, full); len > 0; len = ParentLength(path, len)) {
    if (TooLongForTheSystem(len) || p.Stat(len, &st, /*follow=*/true) != 0) continue;
    if (!S_ISDIR(st.st_mode)) return SysError("mkdir", p.Prefix(len), ENOTDIR);
    existing = len;
    break;
  }

  // Down: every prefix below the existing one is created in turn, each
  // relative to its parent's descriptor while one is at hand.
  Fd parent = existing > 0 ? p.OpenDir(-1, 0, existing) : Fd();
  for (size_t len = ChildLength(path, existing);; len = ChildLength(path, len)) {
    const size_t from = ChildStart(path, ParentLength(path, len));
    const int parentFd = parent.Valid() && !TooLongForTheSystem(len) ? parent.Get() : -1;
    int err = p.MakeDir(parentFd, from, len);
    // Someone else may have made it meanwhile.
    if (err != 0 && !p.IsDirNoFollow(parentFd, from, len)) return SysError("mkdir", p.Prefix(len), err);
    if (len == full) return {};
    parent = p.OpenDir(parentFd, from, len);
  }
}

// The texts below quote the output path, whose size the entry's name
// chooses: their memory is asked for with a check, and short of it the
// entry fails with "not enough memory" instead.
Error Fail(std::string_view prefix, const std::string& outputPath, const Error& cause) {
  std::string text;
  if (!TryReserve(text, prefix.size() + outputPath.size() + 2 + cause.Text().size())) return Error(kNoMemoryText);
  text.append(prefix).append(outputPath).append(": ").append(cause.Text());
  return Error(std::move(text));
}

Error Outside(const std::string& outputPath) {
  constexpr std::string_view kBefore = "error: la ruta ";
  constexpr std::string_view kAfter = " queda fuera del directorio de salida";
  std::string text;
  if (!TryReserve(text, kBefore.size() + outputPath.size() + kAfter.size())) return Error(kNoMemoryText);
  text.append(kBefore).append(outputPath).append(kAfter);
  return Error(std::move(text));
}

}  // namespace

Status WriteEntry(std::string_view outputDir, std::string_view entryName, bool isDir, ByteStream* data) {
  // An allocation failed during this archive and was served from the
  // reserve: stop before the next entry uses up what is left.
  if (MemoryRanShort()) return Error(kNoMemoryText);
  // Both take memory in proportion to their bytes, asked for with a check: a
  // name of megabytes under an address-space limit fails its archive alone.
  // The batch run passes the output folder cleaned once, so cleaning it
  // again here costs its cleaned length, however the setting spells it.
  std::string outputPath;
  std::string cleanDir;
  if (!TryJoinPath(outputDir, entryName, outputPath) || !TryCleanPath(outputDir, cleanDir)) {
    return Error(kNoMemoryText);
  }
  if (!IsInsideCleanDir(cleanDir, outputPath)) return Outside(outputPath);

  if (isDir) {
    Status s = EnsureDir(outputPath);
    if (!s.Ok()) return Fail("error al crear el directorio ", outputPath, s.GetError());
    return {};
  }

  Result<Fd> outFile = OpenFile(outputPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!outFile.Ok()) return Fail("error al crear el archivo ", outputPath, outFile.GetError());

  // On the stack: no allocation per entry, and the piece is small enough
  // for any thread's stack.
  alignas(64) uint8_t buf[kCopyBufferSize];
  const int fd = outFile.Value().Get();
  for (;;) {
    ReadResult r = data->Read(std::span<uint8_t>(buf, kCopyBufferSize));
    // Every delivered byte is written before the state is looked at, so a
    // checksum failure still leaves the whole entry on disk.
    if (r.count > 0) {
      work::Delivered(r.count);
      int err = WriteAll(fd, buf, r.count);
      if (err != 0) {
        return Fail("error al extraer el archivo ", outputPath, SysError("write", outputPath, err));
      }
    }
    if (r.state == ReadState::kEnd) break;
    if (r.state == ReadState::kError) return Fail("error al extraer el archivo ", outputPath, r.error);
  }
  return {};  // the close in Fd's destructor is not checked: the entry counts as written
}

}  // namespace extraer
