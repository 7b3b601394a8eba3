// The loader as the binary uses it: the fatal line, the exit status, and the
// merged variables deciding the run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace extraer {
namespace {

using testing::RunBinary;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;
using Lines = std::vector<std::string>;

// The binary is a separate build target; say so plainly when it is missing.
void RequireBinary() {
  struct stat st;
  ASSERT_EQ(::stat(EXTRAER_BINARY, &st), 0) << EXTRAER_BINARY << " is missing: build the extraer target first";
}

const char kSummary[] = "- Todos los archivos .rar y .zip han sido procesados correctamente.";
const char kMissingSetting[] = "Las variables de entorno RAR_FOLDER y OUTPUT_DIR deben estar definidas";

struct FatalCase {
  const char* what;
  std::string envFile;  // empty: no .env at all
  bool envIsDir;
  std::string line;
};

TEST(EnvFileEndToEnd, FatalLoadFailures) {
  ASSERT_NO_FATAL_FAILURE(RequireBinary());
  const std::vector<FatalCase> cases = {
      {"missing", "", false, "Error al cargar el archivo .env: open .env: no such file or directory"},
      {"directory", "", true, "Error al cargar el archivo .env: read .env: is a directory"},
      {"bad name", "MY-VAR=1\n", false,
       R"(Error al cargar el archivo .env: unexpected character "-" in variable name near "MY-VAR=1\n")"},
      {"byte order mark", "\xEF\xBB\xBFRAR_FOLDER=in\n", false,
       R"(Error al cargar el archivo .env: unexpected character "»" in variable name near "\ufeffRAR_FOLDER=in\n")"},
      {"export at the end", "RAR_FOLDER=in\nexport ", false, "Error al cargar el archivo .env: zero length string"},
      {"escaped backslash", "S=\"a\\\\\"\nB=2\n", false,
       R"(Error al cargar el archivo .env: unterminated quoted value "a\\")"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.Join("in").c_str(), 0755), 0);
    if (c.envIsDir) {
      ASSERT_EQ(::mkdir(dir.Join(".env").c_str(), 0755), 0);
    } else if (!c.envFile.empty()) {
      WriteFile(dir.Join(".env"), c.envFile);
    }
    // Both settings are valid in the environment, yet never read.
    RunResult r = RunBinary(dir.Path(), {"RAR_FOLDER=" + dir.Join("in"), "OUTPUT_DIR=" + dir.Join("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, Lines{c.line}) << r.rawStderr;
  }
}

TEST(EnvFileEndToEnd, FileSuppliesWhatTheEnvironmentLacks) {
  ASSERT_NO_FATAL_FAILURE(RequireBinary());
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("in").c_str(), 0755), 0);
  WriteFile(dir.Join(".env"),
            "# settings\nexport RAR_FOLDER=\"" + dir.Join("in") + "\"\r\nOUTPUT_DIR: $RAR_FOLDER/../out # here\n");
  RunResult r = RunBinary(dir.Path(), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, Lines{kSummary}) << r.rawStderr;

  // Present in the environment, even empty: the file does not override it.
  r = RunBinary(dir.Path(), {"RAR_FOLDER="});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines, Lines{kMissingSetting}) << r.rawStderr;

  // A failure on the last line sets nothing, so the settings stay missing...
  WriteFile(dir.Join(".env"), "RAR_FOLDER=" + dir.Join("in") + "\nOUTPUT_DIR=" + dir.Join("out") + "\nBAD\n");
  r = RunBinary(dir.Path(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines,
            Lines{R"(Error al cargar el archivo .env: unexpected character "\n" in variable name near "BAD\n")"});
}

// Seconds since the epoch of the "YYYY/MM/DD HH:MM:SS" prefix, read as UTC.
double StampSeconds(const std::string& raw) {
  struct tm tm = {};
  if (::strptime(raw.c_str(), "%Y/%m/%d %H:%M:%S", &tm) == nullptr) return -1;
  return static_cast<double>(::timegm(&tm));
}

// A TZ that only the file sets decides the time zone of every log line.
TEST(EnvFileEndToEnd, TimeZoneFromTheFile) {
  ASSERT_NO_FATAL_FAILURE(RequireBinary());
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("in").c_str(), 0755), 0);
  const std::string settings = "RAR_FOLDER=" + dir.Join("in") + "\nOUTPUT_DIR=" + dir.Join("out") + "\n";
  // POSIX offsets count west of Greenwich: EAST-14 is UTC+14, WEST+12 is UTC-12.
  WriteFile(dir.Join(".env"), settings + "TZ=EAST-14\n");
  RunResult east = RunBinary(dir.Path(), {});
  WriteFile(dir.Join(".env"), settings + "TZ=WEST+12\n");
  RunResult west = RunBinary(dir.Path(), {});
  // The environment's TZ wins over the file's.
  RunResult kept = RunBinary(dir.Path(), {"TZ=EAST-14"});
  ASSERT_EQ(east.status, 0) << east.rawStderr;
  ASSERT_EQ(west.status, 0) << west.rawStderr;
  ASSERT_EQ(kept.status, 0) << kept.rawStderr;
  const double hours26 = 26 * 3600;
  EXPECT_NEAR(StampSeconds(east.rawStderr) - StampSeconds(west.rawStderr), hours26, 60)
      << east.rawStderr << west.rawStderr;
  EXPECT_NEAR(StampSeconds(kept.rawStderr) - StampSeconds(east.rawStderr), 0, 60) << kept.rawStderr;
}

}  // namespace
}  // namespace extraer
