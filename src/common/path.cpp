#include "common/path.h"

#include <vector>

namespace extraer {
namespace {

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  for (std::string_view e : Elements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  // The result is constructed, never assigned from a literal: g++ 12 warns
  // (-Wrestrict, a false positive) about a string assigned a literal after
  // the appends its flow analysis cannot size.
  if (kept.empty()) return std::string(rooted ? "/" : ".");
  std::string out(rooted ? "/" : "");
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

bool IsInside(std::string_view dir, std::string_view path) {
  const std::string cleanDir = CleanPath(dir);
  std::vector<std::string_view> d = Elements(cleanDir == "." ? std::string_view() : std::string_view(cleanDir));
  std::vector<std::string_view> p = Elements(path == "." ? std::string_view() : path);
  if (p.size() < d.size()) return false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (p[i] != d[i]) return false;
  }
  for (size_t i = d.size(); i < p.size(); ++i) {
    if (p[i] == "..") return false;
  }
  return true;
}

}  // namespace extraer
