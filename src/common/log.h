// The log line: "YYYY/MM/DD HH:MM:SS message\n" in local time, one write to
// standard error per line. Failed writes are ignored; a closed pipe still
// ends the process by SIGPIPE, whose default action is left alone.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace extraer {

// Formats a line for the given time (exposed for tests). The message's
// control characters (C0 0x00-0x1F, DEL 0x7F, C1 U+0080-U+009F) and every
// byte that is not part of well-formed UTF-8 are written as escapes such as
// \n, \x1b or \xc2\x9b, one per byte; all other bytes as they are. Only the
// line's final line feed is a raw one.
std::string FormatLogLine(const struct tm& local, std::string_view message);

void LogLine(std::string_view message);
[[noreturn]] void LogFatal(std::string_view message);

}  // namespace extraer
