#include "common/path.h"

#include "common/memory.h"

namespace extraer {
namespace {

// The elements of a cleaned path, one at a time: "." and "/" have none, a
// leading "/" is no element.
class ElementWalk {
 public:
  explicit ElementWalk(std::string_view path) : path_(path == "." ? std::string_view() : path) {}

  // The next element, or false at the end.
  bool Next(std::string_view& element) {
    while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
    if (pos_ == path_.size()) return false;
    size_t end = path_.find('/', pos_);
    if (end == std::string_view::npos) end = path_.size();
    element = path_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }

 private:
  std::string_view path_;
  size_t pos_ = 0;
};

}  // namespace

// One pass with a read index r and a write index w <= r over the same bytes:
// the cleaned path is never longer than what has been read of the original,
// so it is written over the part already read. A ".." moves w back to the
// "/" before the last element written, but never below dotdot, the end of
// what cannot be taken back (the root, or leading ".." elements).
void CleanPathInPlace(std::string& p) {
  const size_t n = p.size();
  const bool rooted = n > 0 && p[0] == '/';
  const size_t start = rooted ? 1 : 0;
  size_t r = start;
  size_t w = start;
  size_t dotdot = start;
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (w > dotdot) {
        --w;
        while (w > dotdot && p[w] != '/') --w;
      } else if (!rooted) {
        // Kept at the start of a relative path; what was read holds at
        // least "/.." past w (or ".." when w is 0), so w stays <= r.
        if (w > 0) p[w++] = '/';
        p[w++] = '.';
        p[w++] = '.';
        dotdot = w;
      }
    } else {
      // An element: a "/" before it unless it is the first. At least one
      // "/" was read since the last element written, so w < r here.
      if (w != start) p[w++] = '/';
      while (r < n && p[r] != '/') p[w++] = p[r++];
    }
  }
  if (w == 0) {
    p.resize(1);  // one byte is within every string's own room: no allocation
    p[0] = '.';
  } else {
    p.resize(w);
  }
}

std::string CleanPath(std::string_view path) {
  std::string out(path);
  CleanPathInPlace(out);
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  CleanPathInPlace(joined);
  return joined;
}

bool TryJoinPath(std::string_view dir, std::string_view name, std::string& out) {
  out.clear();
  if (!TryReserve(out, dir.size() + 1 + name.size())) return false;
  out += dir;
  out += '/';
  out += name;
  CleanPathInPlace(out);
  return true;
}

bool TryCleanPath(std::string_view path, std::string& out) {
  out.clear();
  if (!TryReserve(out, path.size())) return false;
  out += path;
  CleanPathInPlace(out);
  return true;
}

bool IsInsideCleanDir(std::string_view cleanDir, std::string_view path) {
  ElementWalk d(cleanDir);
  ElementWalk p(path);
  std::string_view de;
  std::string_view pe;
  while (d.Next(de)) {
    if (!p.Next(pe) || pe != de) return false;
  }
  while (p.Next(pe)) {
    if (pe == "..") return false;
  }
  return true;
}

bool IsInside(std::string_view dir, std::string_view path) { return IsInsideCleanDir(CleanPath(dir), path); }

}  // namespace extraer
