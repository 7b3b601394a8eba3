#include "common/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace extraer {

namespace {

bool IsControlByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

// Appends the message with every control byte written as an escape: the
// usual letter where C has one (\n, \t, \r, ...), else \x and two lower-case
// hex digits. Names from archives and from the source folder reach the log,
// and a raw line feed or terminal sequence in one could forge or hide lines.
void AppendEscaped(std::string& line, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t from = 0;
  for (size_t i = 0; i < message.size(); ++i) {
    if (!IsControlByte(message[i])) continue;
    line.append(message.substr(from, i - from));
    from = i + 1;
    const auto b = static_cast<unsigned char>(message[i]);
    line += '\\';
    switch (b) {
      case '\a': line += 'a'; break;
      case '\b': line += 'b'; break;
      case '\t': line += 't'; break;
      case '\n': line += 'n'; break;
      case '\v': line += 'v'; break;
      case '\f': line += 'f'; break;
      case '\r': line += 'r'; break;
      default:
        line += 'x';
        line += kHex[b >> 4];
        line += kHex[b & 0xF];
    }
  }
  line.append(message.substr(from));
}

}  // namespace

std::string FormatLogLine(const struct tm& local, std::string_view message) {
  char prefix[64];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(prefix, n > 0 ? static_cast<size_t>(n) : 0);
  // A line feed that ends the message is the line's own and stays; any other
  // control byte is escaped.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line.reserve(line.size() + message.size() + 1);
  AppendEscaped(line, message);
  line += '\n';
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
