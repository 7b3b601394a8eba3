// Byte-string paths: only "/" separates elements, no byte is ever changed.
#pragma once

#include <string>
#include <string_view>

namespace extraer {

// Lexical cleaning: runs of "/" as one, "." and empty elements dropped, ".."
// removes the element before it (kept at the start of a relative path,
// dropped at the root), no trailing "/" but in "/", "" becomes ".".
std::string CleanPath(std::string_view path);

// dir + "/" + name, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// Whether path (already cleaned) lies inside dir: its elements begin with all
// of dir's (dir cleaned first) and none after them is "..". Both must be
// absolute or both relative.
bool IsInside(std::string_view dir, std::string_view path);

}  // namespace extraer
