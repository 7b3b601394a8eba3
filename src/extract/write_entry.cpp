#include "extract/write_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.h"
#include "common/path.h"

namespace extraer {
namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;

// stat/lstat/mkdir on a byte-string path; a zero byte in the path is refused
// with EINVAL instead of letting the C string cut the path short.
int StatPath(const std::string& path, struct stat* st, bool follow) {
  if (HasNul(path)) return EINVAL;
  int rc = follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st);
  return rc == 0 ? 0 : errno;
}

int MakeDir(const std::string& path) {
  if (HasNul(path)) return EINVAL;
  return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

// The path without its last element, or empty when it has only one.
std::string Parent(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash == std::string::npos) return {};
  size_t parentEnd = slash;
  while (parentEnd > 0 && path[parentEnd - 1] == '/') --parentEnd;
  if (parentEnd == 0) return {};  // only the root before it: a single element
  return path.substr(0, parentEnd);
}

// Makes sure a directory exists at path, creating missing ones outermost
// first. The error names the path that blocked, which may be a parent.
// tryFirst: archives list a folder after its parent, so the parent usually
// exists; one mkdir then replaces the walk up to the parent. A mkdir that
// fails changes nothing, and the full walk below then decides the outcome.
Status EnsureDir(const std::string& path, bool tryFirst) {
  struct stat st;
  int err = StatPath(path, &st, /*follow=*/true);
  if (err == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  if (tryFirst && MakeDir(path) == 0) return {};
  std::string parent = Parent(path);
  if (!parent.empty()) {
    Status s = EnsureDir(parent, /*tryFirst=*/false);
    if (!s.Ok()) return s;
  }
  err = MakeDir(path);
  if (err == 0) return {};
  // Someone else may have made it meanwhile.
  if (StatPath(path, &st, /*follow=*/false) == 0 && S_ISDIR(st.st_mode)) return {};
  return SysError("mkdir", path, err);
}

Error Fail(const char* prefix, const std::string& outputPath, const Error& cause) {
  return Wrap(std::string(prefix) + outputPath, cause);
}

}  // namespace

Status WriteEntry(std::string_view outputDir, std::string_view entryName, bool isDir,
                  ByteStream* data) {
  const std::string outputPath = JoinPath(outputDir, entryName);
  if (!IsInside(outputDir, outputPath)) {
    return Error("error: la ruta " + outputPath + " queda fuera del directorio de salida");
  }

  if (isDir) {
    Status s = EnsureDir(outputPath, /*tryFirst=*/true);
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
