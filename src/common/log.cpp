#include "common/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace extraer {

std::string FormatLogLine(const struct tm& local, std::string_view message) {
  char prefix[64];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(prefix, n > 0 ? static_cast<size_t>(n) : 0);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void LogLine(std::string_view message) {
  // The zone is read when the first line is formed, after .env was merged.
  static bool zoneRead = [] {
    tzset();
    return true;
  }();
  (void)zoneRead;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::string line = FormatLogLine(local, message);
  ssize_t rc = ::write(STDERR_FILENO, line.data(), line.size());
  (void)rc;
}

void LogFatal(std::string_view message) {
  LogLine(message);
  std::_Exit(1);
}

}  // namespace extraer
