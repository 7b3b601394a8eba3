// The log line: "YYYY/MM/DD HH:MM:SS message\n" in local time, one write to
// standard error per line. Failed writes are ignored; a closed pipe still
// ends the process by SIGPIPE, whose default action is left alone.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace extraer {

// Formats a line for the given time (exposed for tests). The message's
// control bytes (0x00-0x1F, 0x7F) are written as escapes such as \n or \x1b,
// all other bytes as they are; only the line's final line feed is a raw one.
std::string FormatLogLine(const struct tm& local, std::string_view message);

void LogLine(std::string_view message);
[[noreturn]] void LogFatal(std::string_view message);

}  // namespace extraer
