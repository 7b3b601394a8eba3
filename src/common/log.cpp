#include "common/log.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/utf8.h"

namespace extraer {

namespace {

// How the character at the start of s reaches the log: its width in bytes,
// and whether those bytes are escaped. Escaped are the C0 controls and DEL,
// the C1 controls (U+0080-U+009F, the two bytes C2 80 to C2 9F) and every
// byte that does not begin a well-formed UTF-8 sequence (one byte each). A
// C1 control such as U+009B (CSI) acts on a terminal as ESC [ does, and a
// byte outside well-formed UTF-8 makes the journal keep the whole line as a
// blob, out of reach of a text search.
struct LoggedChar {
  size_t width;
  bool escaped;
};

LoggedChar ClassifyChar(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {1, b < 0x20 || b == 0x7F};
  const DecodedChar c = DecodeUtf8At(s, 0);
  if (!c.valid) return {1, true};
  return {c.width, c.cp < 0xA0};
}

// Writes the escape of one byte at out: the usual letter where C has one
// (\n, \t, \r, ...), else \x and two lower-case hex digits. Returns its size.
size_t EscapeByte(char* out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (b) {
    case '\a': out[1] = 'a'; return 2;
    case '\b': out[1] = 'b'; return 2;
    case '\t': out[1] = 't'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\v': out[1] = 'v'; return 2;
    case '\f': out[1] = 'f'; return 2;
    case '\r': out[1] = 'r'; return 2;
    default:
      out[1] = 'x';
      out[2] = kHex[b >> 4];
      out[3] = kHex[b & 0xF];
      return 4;
  }
}

// Calls plain(run) for each run of bytes written as they are and
// escaped(byte) for each byte that ClassifyChar marks. A C1 control is
// escaped byte by byte (U+009B as \xc2\x9b), so that each \xNN stands for
// one byte of the message, as it does for a stray byte. Names from archives
// and from the source folder reach the log, and a raw line feed or terminal
// sequence in one could forge or hide lines.
template <typename Plain, typename Escaped>
void WalkEscapes(std::string_view message, Plain plain, Escaped escaped) {
  size_t from = 0;
  for (size_t i = 0; i < message.size();) {
    const auto first = static_cast<unsigned char>(message[i]);
    if (first >= 0x20 && first < 0x7F) {  // the common case, without a decode
      ++i;
      continue;
    }
    const LoggedChar c = ClassifyChar(message.substr(i));
    if (!c.escaped) {
      i += c.width;
      continue;
    }
    plain(message.substr(from, i - from));
    for (const size_t end = i + c.width; i < end; ++i) escaped(static_cast<unsigned char>(message[i]));
    from = i;
  }
  plain(message.substr(from));
}

void AppendEscaped(std::string& line, std::string_view message) {
  WalkEscapes(
      message, [&line](std::string_view run) { line.append(run); },
      [&line](unsigned char b) {
        char e[4];
        line.append(e, EscapeByte(e, b));
      });
}

}  // namespace

namespace {

constexpr size_t kPrefixSize = 64;

size_t FormatPrefix(const struct tm& local, char (&prefix)[kPrefixSize]) {
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// A line feed that ends the message is the line's own and stays; any other
// control byte is escaped.
std::string_view WithoutFinalLineFeed(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

// The size of the message once escaped, computed without building it.
size_t EscapedSize(std::string_view message) {
  size_t size = 0;
  char e[4];
  WalkEscapes(
      message, [&size](std::string_view run) { size += run.size(); },
      [&size, &e](unsigned char b) { size += EscapeByte(e, b); });
  return size;
}

// Where a piece of the message may end near `end` without cutting a
// character in two: past at most three continuation bytes.
size_t PieceEnd(std::string_view message, size_t end) {
  for (int k = 0; k < 3 && end < message.size() && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80; ++k) {
    ++end;
  }
  return end;
}

}  // namespace

std::string FormatLogLine(const struct tm& local, std::string_view message) {
  char prefix[kPrefixSize];
  std::string line(prefix, FormatPrefix(local, prefix));
  message = WithoutFinalLineFeed(message);
  line.reserve(line.size() + EscapedSize(message) + 1);
  AppendEscaped(line, message);
  line += '\n';
  return line;
}

namespace {

// The C library reads the zone from the file that TZ names: the path itself
// when it begins with "/", else one below TZDIR (or the system's zone
// folder); "/etc/localtime" when TZ is unset. It opens that file without
// O_NONBLOCK, so a FIFO there (or a terminal) would hold the run before its
// first line. A zone file that is no regular file is replaced by UTC, which
// is what the library falls back to for a zone it cannot read.
void RefuseZoneFileThatIsNoRegularFile() {
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && *tz == '\0') tz = "Universal";  // the library's name for UTC, read from the zone folder
  if (tz != nullptr && *tz == ':') ++tz;
  if (tz != nullptr && *tz == '\0') return;  // UTC, no file read
  const char* dir = std::getenv("TZDIR");
  if (dir == nullptr || *dir == '\0') dir = "/usr/share/zoneinfo";
  const std::string_view name = tz == nullptr ? "/etc/localtime" : tz;
  const std::string_view folder = name[0] == '/' ? std::string_view() : std::string_view(dir);
  // A path the system refuses cannot be opened by the library either; the
  // check also keeps a setting of any length from choosing an allocation.
  if (folder.size() + 1 + name.size() >= PATH_MAX) return;
  std::string path(folder);
  if (!folder.empty()) path += '/';
  path += name;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) setenv("TZ", "UTC0", 1);
}

}  // namespace

void LogLine(std::string_view message) {
  // The zone is read when the first line is formed, after .env was merged.
  static bool zoneRead = [] {
    RefuseZoneFileThatIsNoRegularFile();
    tzset();
    return true;
  }();
  (void)zoneRead;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char prefix[kPrefixSize];
  const size_t prefixSize = FormatPrefix(local, prefix);
  message = WithoutFinalLineFeed(message);
  std::string line;
  // A line that quotes a long name (a RAR 5.0 name may take 2 MiB, and each
  // escaped byte four) asks for its memory with a check: short of it, the
  // line is written in pieces instead, the same bytes in several writes.
  if (TryReserve(line, prefixSize + EscapedSize(message) + 1)) {
    line.append(prefix, prefixSize);
    AppendEscaped(line, message);
    line += '\n';
    ssize_t rc = ::write(STDERR_FILENO, line.data(), line.size());
    (void)rc;
    return;
  }
  constexpr size_t kPiece = 16 * 1024;
  char piece[4 * (kPiece + 3)];  // a piece of the message with every byte escaped
  ssize_t rc = ::write(STDERR_FILENO, prefix, prefixSize);
  for (size_t from = 0; from < message.size();) {
    const size_t end = PieceEnd(message, std::min(message.size(), from + kPiece));
    size_t size = 0;
    WalkEscapes(
        message.substr(from, end - from),
        [&](std::string_view run) {
          std::memcpy(piece + size, run.data(), run.size());
          size += run.size();
        },
        [&](unsigned char b) { size += EscapeByte(piece + size, b); });
    rc = ::write(STDERR_FILENO, piece, size);
    from = end;
  }
  rc = ::write(STDERR_FILENO, "\n", 1);
  (void)rc;
}

void LogFatal(std::string_view message) {
  LogLine(message);
  std::_Exit(1);
}

}  // namespace extraer
