// The golden archives of tests/data/rar, made once by tests/make_golden.cpp
// and checked in: a change in how the decoders read a stream shows here even
// when the stream writers changed along with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/rar_walk.h"
#include "support/temp_dir.h"

namespace extraer::testing {
namespace {

namespace fs = std::filesystem;

const std::string kDataDir = std::string(EXTRAER_SOURCE_DIR) + "/tests/data/rar";

// The archives of one folder, by name.
std::vector<fs::path> Archives(const std::string& folder) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& e : fs::directory_iterator(kDataDir + "/" + folder)) {
    if (e.path().extension() == ".rar") found.push_back(e.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Each one entry, whose bytes are NAME.out, read in odd pieces.
TEST(Golden, ArchivesDecode) {
  const std::vector<fs::path> archives = Archives("decode");
  ASSERT_FALSE(archives.empty());
  for (const fs::path& p : archives) {
    SCOPED_TRACE(p.filename().string());
    const std::string want = ReadFile(fs::path(p).replace_extension(".out").string());
    WalkOptions o;
    o.inPiece = 13;
    o.outPiece = 101;
    o.show = [&](const std::string& data) {
      if (data == want) return std::string("<expected>");
      size_t i = 0;
      while (i < data.size() && i < want.size() && data[i] == want[i]) ++i;
      return std::to_string(data.size()) + " bytes, first difference at " + std::to_string(i);
    };
    const std::vector<std::string> lines = WalkRar(ReadFile(p.string()), o);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" =<expected>")) << lines[0];
    EXPECT_EQ(lines[1], "end");
  }
}

// Each fails with the walk's last line in NAME.err.
TEST(Golden, ArchivesFail) {
  const std::vector<fs::path> archives = Archives("errors");
  ASSERT_FALSE(archives.empty());
  for (const fs::path& p : archives) {
    SCOPED_TRACE(p.filename().string());
    std::string want = ReadFile(fs::path(p).replace_extension(".err").string());
    if (!want.empty() && want.back() == '\n') want.pop_back();
    const std::vector<std::string> lines = WalkRar(ReadFile(p.string()));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), want);
  }
}

}  // namespace
}  // namespace extraer::testing
