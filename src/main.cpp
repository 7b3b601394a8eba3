// Batch driver: loads .env, reads the two settings, lists the source folder
// once, extracts every archive of a known kind and logs each step.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/path.h"
#include "envfile/env_file.h"
#include "extract/extract.h"

namespace extraer {
namespace {

struct ListedEntry {
  std::string name;
  bool isDir;
};

struct ArchiveKind {
  const char* extension;
  const char* startLine;
  const char* successLine;
  Status (*extractor)(const std::string&, const std::string&);
};

// Tested in order; the first row whose extension equals the name's wins.
constexpr ArchiveKind kArchiveKinds[] = {
    {".rar", "Extrayendo archivo .rar: ", "Archivo .rar extraído correctamente: ", ExtractRar},
    {".zip", "Extrayendo archivo .zip: ", "Archivo .zip extraído correctamente: ", ExtractZip},
};

// A setting as the environment holds it, not copied: .env may make it
// hundreds of megabytes long.
std::string_view Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// "Error al extraer %s: %v". The error may quote a name of megabytes: the
// message's memory is asked for with a check, and short of it the line
// gives the lack of memory as the archive's error instead.
std::string FailureLine(const std::string& filePath, const std::string& text) {
  constexpr std::string_view kPrefix = "Error al extraer ";
  std::string line;
  const std::string_view cause = TryReserve(line, kPrefix.size() + filePath.size() + 2 + text.size())
                                     ? std::string_view(text)
                                     : std::string_view(kNoMemoryText);
  line.append(kPrefix).append(filePath).append(": ").append(cause);
  return line;
}

struct LinuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

// Lists the folder whole. The folder is opened like a file first, so a
// regular file opens and then fails to be read ("readdirent").
Result<std::vector<ListedEntry>> ListFolder(const std::string& folder) {
  Result<Fd> dir = OpenFile(folder, O_RDONLY);
  if (!dir.Ok()) return dir.GetError();
  std::vector<ListedEntry> entries;
  alignas(8) char buf[32 * 1024];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir.Value().Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // "readdirent", not the system call's name: the wording is fixed on purpose.
      return SysError("readdirent", folder, errno);
    }
    if (n == 0) break;
    for (long pos = 0; pos < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + pos);
      pos += d->reclen;
      std::string name(d->name);
      if (name == "." || name == "..") continue;
      bool isDir = d->type == DT_DIR;
      if (d->type == DT_UNKNOWN) {
        std::string path = folder + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
          if (errno == ENOENT) continue;  // vanished since the listing
          return SysError("lstat", path, errno);
        }
        isDir = S_ISDIR(st.st_mode);
      }
      entries.push_back({std::move(name), isDir});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

std::string Extension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

int Run() {
  Status env = LoadEnvFile(".env");
  if (!env.Ok()) LogFatal("Error al cargar el archivo .env: " + env.GetError().Text());

  const std::string_view rarFolderSetting = Getenv("RAR_FOLDER");
  const std::string_view outputDirSetting = Getenv("OUTPUT_DIR");
  if (rarFolderSetting.empty() || outputDirSetting.empty()) {
    LogFatal("Las variables de entorno RAR_FOLDER y OUTPUT_DIR deben estar definidas");
  }
  // Copied, as the listing and every archive's path are made from it; a
  // folder that lists is shorter than PATH_MAX.
  const std::string rarFolder(rarFolderSetting);

  Result<std::vector<ListedEntry>> entries = ListFolder(rarFolder);
  if (!entries.Ok()) {
    LogFatal("Error al leer la carpeta " + rarFolder + ": " + entries.GetError().Text());
  }

  // The output folder is cleaned once for the run, not once per entry, so
  // an entry costs the same however the setting spells the folder (out/
  // followed by "./" millions of times cleans to out). Every entry's path
  // is the cleaned folder joined with its name and cleaned, the same path
  // as from the setting itself. The memory is asked for with a check; short
  // of it, the archive fails and the next one tries again.
  std::string outputDir;
  bool outputDirCleaned = false;

  for (const ListedEntry& entry : entries.Value()) {
    if (entry.isDir) continue;
    const std::string filePath = JoinPath(rarFolder, entry.name);
    const std::string ext = Extension(entry.name);
    for (const ArchiveKind& kind : kArchiveKinds) {
      if (ext != kind.extension) continue;
      LogLine(kind.startLine + filePath);
      // An archive starts only with the memory reserve in hand, and one that
      // had to draw on it fails: an allocation of its failed.
      if (!outputDirCleaned) outputDirCleaned = TryCleanPath(outputDirSetting, outputDir);
      Status s =
          outputDirCleaned && RenewMemoryReserve() ? kind.extractor(filePath, outputDir) : Status(Error(kNoMemoryText));
      if (s.Ok() && MemoryRanShort()) s = Error(kNoMemoryText);
      if (s.Ok()) {
        LogLine(kind.successLine + filePath);
      } else {
        LogLine(FailureLine(filePath, s.GetError().Text()));
      }
      break;
    }
  }
  LogLine("- Todos los archivos .rar y .zip han sido procesados correctamente.");
  return 0;
}

}  // namespace
}  // namespace extraer

int main() {
  // Every archive allocates its input buffers anew (some 200 KB together;
  // the decoders' tables add 16 KB). With glibc's defaults the heap grows by
  // that much and is trimmed back to the system after every archive, two
  // system calls and fresh page faults each time; kept in the heap it is
  // reused by the next archive. The dictionary windows and model memory are
  // mapped by the decoders themselves and are not affected.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // A write past a file-size limit (ulimit -f, LimitFSIZE=) raises SIGXFSZ,
  // whose default action ends the process. Ignored, the write fails with
  // EFBIG instead: that entry fails with "file too large" and the batch
  // goes on.
  signal(SIGXFSZ, SIG_IGN);
  extraer::InstallMemoryReserve();
  return extraer::Run();
}
