#include "envfile/env_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/file_io.h"

extern char** environ;

namespace extraer {
namespace {

Error TooLarge(const std::string& path) {
  return Error("read " + path + ": file too large (more than 64 MiB)");
}

Result<std::string> ReadWhole(const std::string& path, int fd) {
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > kMaxEnvFileSize) return TooLarge(path);
    data.reserve(static_cast<size_t>(st.st_size));
  }
  // The size seen above is only a hint: the file may grow, or be no regular
  // file at all, so the bound is checked on what is actually read.
  char buf[64 * 1024];
  for (;;) {
    int64_t got = ReadSome(fd, buf, sizeof buf);
    if (got < 0) return SysError("read", path, static_cast<int>(-got));
    if (got == 0) return data;
    if (data.size() + static_cast<uint64_t>(got) > kMaxEnvFileSize) return TooLarge(path);
    data.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

void MergeIntoEnvironment(const EnvTable& table) {
  // Taken once, before anything is set, so that the order of setting cannot
  // matter.
  std::unordered_set<std::string> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    present.emplace(text.substr(0, text.find('=')));
  }
  for (const auto& [name, value] : table.Entries()) {
    if (name.empty() || value.find('\0') != std::string::npos) continue;
    if (present.count(name) != 0) continue;
    // A refusal (say, out of memory) is skipped like the cases above.
    (void)::setenv(name.c_str(), value.c_str(), 1);
  }
}

Status LoadEnvFile(const std::string& path) {
  Result<Fd> file = OpenFile(path, O_RDONLY);
  if (!file.Ok()) return file.GetError();
  Result<std::string> data = ReadWhole(path, file.Value().Get());
  if (!data.Ok()) return data.GetError();
  Result<EnvTable> table = ParseEnvText(data.Value());
  file.Value().Close();
  if (!table.Ok()) return table.GetError();
  MergeIntoEnvironment(table.Value());
  return Status();
}

}  // namespace extraer
