// Byte-string paths: only "/" separates elements, no byte is ever changed.
// Cleaning works in place in one pass and a comparison walks elements one at
// a time, so a path of a million elements costs its bytes and nothing per
// element.
#pragma once

#include <string>
#include <string_view>

namespace extraer {

// Lexical cleaning: runs of "/" as one, "." and empty elements dropped, ".."
// removes the element before it (kept at the start of a relative path,
// dropped at the root), no trailing "/" but in "/", "" becomes ".".
std::string CleanPath(std::string_view path);

// The same on a path held by the caller: shrinks it, never allocates.
void CleanPathInPlace(std::string& path);

// dir + "/" + name, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// The same into out, its memory asked for with a check: false, with out
// left empty, when it cannot be had. For a name an archive or a setting
// chooses, whose size a string may not simply be grown to.
bool TryJoinPath(std::string_view dir, std::string_view name, std::string& out);

// CleanPath into out with the same check.
bool TryCleanPath(std::string_view path, std::string& out);

// Whether path (already cleaned) lies inside dir: its elements begin with all
// of dir's (dir cleaned first) and none after them is "..". Both must be
// absolute or both relative.
bool IsInside(std::string_view dir, std::string_view path);

// The same for a dir that is already cleaned; allocates nothing.
bool IsInsideCleanDir(std::string_view cleanDir, std::string_view path);

}  // namespace extraer
