#include "envfile/env_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/file_io.h"

extern char** environ;

namespace extraer {
namespace {

Error TooLarge(const std::string& path) { return Error("read " + path + ": file too large (more than 64 MiB)"); }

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

Status MergeIntoEnvironment(const EnvTable& table) {
  // Taken once, before anything is set, so that the order of setting cannot
  // matter. The views point into the entries of the environment, which stay
  // in place until the new array replaces the old one.
  size_t oldCount = 0;
  std::unordered_set<std::string_view> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    present.insert(text.substr(0, text.find('=')));
    ++oldCount;
  }

  // The definitions the environment takes, and the bytes of their
  // "NAME=value" texts. The system refuses an empty name or one holding "=",
  // and a value holding a NUL byte cannot be passed to it whole.
  auto takes = [&present](const EnvTable::Entry& e) {
    const auto& [name, value] = e;
    return !name.empty() && name.find('=') == std::string::npos && value.find('\0') == std::string::npos &&
           present.count(name) == 0;
  };
  size_t newCount = 0;
  size_t textBytes = 0;
  for (const EnvTable::Entry& e : table.Entries()) {
    if (!takes(e)) continue;
    ++newCount;
    textBytes += e.first.size() + 1 + e.second.size() + 1;
  }
  if (newCount == 0) return Status();

  // Both blocks live as long as the process: the environment points into
  // them, and exit handlers read the environment after static destructors
  // have run, so neither is ever owned by an object with a destructor. The
  // text blocks are never freed: each starts with a link to the one made
  // before it, so all stay reachable from `lastBlock` whatever the
  // environment points to later. The array a previous merge made is freed
  // once replaced (the system copies an array it does not own before
  // changing its length, so the old one is no longer in use).
  static char* lastBlock = nullptr;
  static char** ownArray = nullptr;
  std::unique_ptr<char[]> block(new (std::nothrow) char[sizeof lastBlock + textBytes]);
  std::unique_ptr<char*[]> array(new (std::nothrow) char*[oldCount + newCount + 1]);
  if (!block || !array) return Error("not enough memory for the definitions");

  std::copy_n(environ, oldCount, array.get());
  std::memcpy(block.get(), &lastBlock, sizeof lastBlock);
  char* out = block.get() + sizeof lastBlock;
  size_t n = oldCount;
  for (const EnvTable::Entry& e : table.Entries()) {
    if (!takes(e)) continue;
    array[n++] = out;
    out = std::copy(e.first.begin(), e.first.end(), out);
    *out++ = '=';
    out = std::copy(e.second.begin(), e.second.end(), out);
    *out++ = '\0';
  }
  array[n] = nullptr;
  environ = array.get();
  lastBlock = block.release();  // kept for the rest of the process
  delete[] ownArray;
  ownArray = array.release();
  return Status();
}

Status LoadEnvFile(const std::string& path) {
  Result<Fd> file = OpenFile(path, O_RDONLY);
  if (!file.Ok()) return file.GetError();
  Result<std::string> data = ReadWhole(path, file.Value().Get());
  if (!data.Ok()) return data.GetError();
  Result<EnvTable> table = ParseEnvText(data.Value());
  file.Value().Close();
  if (!table.Ok()) return table.GetError();
  return MergeIntoEnvironment(table.Value());
}

}  // namespace extraer
