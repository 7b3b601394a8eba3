// Entry names against the output-directory guard. For every name the joined
// path must equal an independent lexical cleaning, the inside test must agree
// with an independent element-prefix comparison, and WriteEntry must refuse
// exactly the names found outside. WriteEntry runs on output directories whose
// first element does not exist, so an accepted name fails at its open and
// nothing is ever created.
//
// Input: byte 0 picks an output directory from the table; when it is 0xFF the
// directory is "nx/" followed by the bytes up to the first '\n'. The rest is
// the entry name, raw.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/path.h"
#include "extract/write_entry.h"
#include "fuzz/fuzz_util.h"

namespace {

// Directories that must not exist where the harness runs: "nx" is looked up
// relative to a fresh empty working directory.
const char* const kDirs[] = {
    "nx/out",
    "nx/out/",
    "./nx//out/.",
    "nx/a/../out",
    "nx/out/..//out",
    "nx/../nx/out",
    "/nonexistent-extraer-fuzz/out",
    "//nonexistent-extraer-fuzz/./out/",
    "nx/.../out",
    "nx/ou\\t",
};

// Lexical cleaning written independently of the program's: elements are
// appended to a string and ".." truncates it at its last "/".
std::string RefClean(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::string out;
  size_t elems = 0, leadingUp = 0;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (elems > leadingUp) {
        size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos ? 0 : cut);
        --elems;
        continue;
      }
      if (rooted) continue;
      ++leadingUp;
    }
    if (!out.empty()) out += '/';
    out.append(e);
    ++elems;
  }
  if (rooted) return "/" + out;
  return out.empty() ? "." : out;
}

std::vector<std::string> Split(const std::string& cleaned) {
  std::vector<std::string> v;
  std::string cur;
  for (char c : cleaned) {
    if (c == '/') {
      if (!cur.empty()) v.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty() && cleaned != ".") v.push_back(cur);
  return v;
}

bool RefInside(const std::string& dir, const std::string& path) {
  std::vector<std::string> d = Split(RefClean(dir)), p = Split(path);
  if (p.size() < d.size()) return false;
  for (size_t k = 0; k < d.size(); ++k) {
    if (d[k] != p[k]) return false;
  }
  for (size_t k = d.size(); k < p.size(); ++k) {
    if (p[k] == "..") return false;
  }
  return true;
}

// Whether WriteEntry may be run on dir: its cleaned form lies below a first
// element that does not exist.
bool SafeDir(const std::string& dir) {
  std::string c = RefClean(dir);
  if (c.rfind("/nonexistent-extraer-fuzz/", 0) == 0) return true;
  std::vector<std::string> e = Split(c);
  if (e.size() < 2 || e[0] != "nx") return false;
  for (const std::string& s : e) {
    if (s == "..") return false;
  }
  return true;
}

void EnterEmptyDir() {
  static bool done = false;
  if (done) return;
  done = true;
  char templ[] = "/tmp/extraer_path_fuzz_XXXXXX";
  if (mkdtemp(templ) == nullptr || chdir(templ) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace extraer;
  if (size < 1) return 0;
  EnterEmptyDir();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string dir;
  if (data[0] == 0xFF) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return 0;
    dir = "nx/" + std::string(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  } else {
    dir = kDirs[data[0] % (sizeof kDirs / sizeof kDirs[0])];
  }
  const std::string name(rest);

  const std::string joined = JoinPath(dir, name);
  if (joined != RefClean(dir + "/" + name)) std::abort();
  if (CleanPath(joined) != joined) std::abort();  // cleaning is idempotent
  // The batch run cleans the output folder once and joins each name to
  // that: the same path as joining to the setting itself.
  if (JoinPath(CleanPath(dir), name) != joined) std::abort();
  std::string checked;
  if (!TryJoinPath(dir, name, checked) || checked != joined) std::abort();
  const bool inside = IsInside(dir, joined);
  if (inside != RefInside(dir, joined)) std::abort();

  if (!SafeDir(dir)) return 0;
  fuzz::PieceStream empty(nullptr, 0, 0);
  Status s = WriteEntry(dir, name, /*isDir=*/false, &empty);
  if (s.Ok()) std::abort();  // the first element is missing: nothing can be created
  const std::string& text = s.GetError().Text();
  const std::string refusal = "error: la ruta " + joined + " queda fuera del directorio de salida";
  if (inside == (text == refusal)) std::abort();
  if (inside && text.rfind("error al crear el archivo " + joined + ": open " + joined + ": ", 0) != 0) std::abort();
  if (access("nx", F_OK) == 0) std::abort();
  return 0;
}
