// The built binary end to end: settings, listing, archive choice by
// extension, log lines and exit status.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/rar_writer.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace extraer {
namespace {

using namespace extraer::testing;
using Lines = std::vector<std::string>;

// Logged last by a run that got through the folder, even one where archives failed; the fatal
// cases below end without it.
const char kSummary[] = "- Todos los archivos .rar y .zip han sido procesados correctamente.";
// One text for both settings: it names the two variables whichever of them is absent or empty.
const char kMissing[] = "Las variables de entorno RAR_FOLDER y OUTPUT_DIR deben estar definidas";

// No folder entry goes in, so a name such as "sub/four.txt" can be written only if out/sub is
// already there.
std::string GoodRar(const std::string& file, const std::string& data) {
  return Rar4Marker() + Rar4Main() + Rar4File(file, data) + Rar4End();
}

// A fresh folder per test with in/, out/ and an empty .env, so the two settings come from the
// process environment that Run builds. Folder names are relative, which is why the expected log
// lines read "in/..." and "out/...".
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.Join(".env"), "");
    ASSERT_EQ(mkdir(dir_.Join("in").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.Join("out").c_str(), 0755), 0);
  }
  // "-" leaves a variable out of the environment, while "" defines it as empty: Run("in", "-")
  // passes RAR_FOLDER=in and no OUTPUT_DIR at all.
  RunResult Run(const std::string& rarFolder = "in", const std::string& outputDir = "out") {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC"};
    if (rarFolder != "-") env.push_back("RAR_FOLDER=" + rarFolder);
    if (outputDir != "-") env.push_back("OUTPUT_DIR=" + outputDir);
    return RunBinary(dir_.Path(), env);
  }
  TempDir dir_;
};

TEST_F(BatchTest, MissingSettingsAreFatal) {
  // The first element spells out std::pair so that the list's type can be deduced; the bare braces
  // after it convert to that type.
  for (auto [rarFolder, outputDir] : {std::pair{"-", "-"}, {"", "out"}, {"in", ""}, {"in", "-"}}) {
    SCOPED_TRACE(std::string(rarFolder) + "|" + outputDir);
    RunResult r = Run(rarFolder, outputDir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, Lines{kMissing});
  }
}

TEST_F(BatchTest, UnlistableFolderIsFatalWithTheSettingAsGiven) {
  // A regular file can be opened, so the failure comes one step later than for the absent folder:
  // at reading the entries, not at the open.
  WriteFile(dir_.Join("plain"), "x");
  struct Case {
    const char* folder;
    const char* line;
  } cases[] = {
      {"nope/", "Error al leer la carpeta nope/: open nope/: no such file or directory"},
      {"plain", "Error al leer la carpeta plain: readdirent plain: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    RunResult r = Run(c.folder);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, Lines{c.line});
  }
}

TEST_F(BatchTest, EmptyFolderLogsOnlyTheSummary) {
  RunResult r = Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, Lines{kSummary});
  // Every line has the prefix and ends with exactly one line feed.
  ASSERT_EQ(r.rawStderr.size(), 20 + std::string(kSummary).size() + 1);
  // In "YYYY/MM/DD hh:mm:ss " index 4 is the date's first slash and 13 the time's first colon; the
  // 20 above is this prefix's length. The size is asserted first, so both indexes exist.
  EXPECT_EQ(r.rawStderr[4], '/');
  EXPECT_EQ(r.rawStderr[13], ':');
}

TEST_F(BatchTest, ArchivesChosenByExactExtensionInByteOrder) {
  // Created out of order on purpose: the log must follow byte values, "." before "B" before "b".
  // The entry's name and content repeat the archive's name, so a file in out/ tells which archive
  // wrote it.
  for (const char* name : {"b.rar", "B.rar", "x.tar.rar", ".rar", "c.zip"}) {
    std::string data = std::string(name) == "c.zip" ? BuildZip({ZipEntry::Stored(std::string(name) + ".txt", name)})
                                                    : GoodRar(std::string(name) + ".txt", name);
    WriteFile(dir_.Join("in/") + name, data);
  }
  // Wrong case, a further suffix, and no dot at all. If one were chosen, its lines would appear in
  // the log and break the exact comparison below.
  for (const char* skipped : {"DATA.RAR", "data.Zip", "data.rar.bak", "rar"}) {
    WriteFile(dir_.Join("in/") + skipped, "not read");
  }
  ASSERT_EQ(mkdir(dir_.Join("in/old.rar").c_str(), 0755), 0);          // a folder is never an archive
  ASSERT_EQ(symlink("old.rar", dir_.Join("in/link.rar").c_str()), 0);  // a link to one is
  // The trailing slash must not double in the log: the lines still read "in/.rar".
  RunResult r = Run("in/");
  EXPECT_EQ(r.status, 0);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(r.lines, (Lines{
                         "Extrayendo archivo .rar: in/.rar",
                         "Archivo .rar extraído correctamente: in/.rar",
                         "Extrayendo archivo .rar: in/B.rar",
                         "Archivo .rar extraído correctamente: in/B.rar",
                         "Extrayendo archivo .rar: in/b.rar",
                         "Archivo .rar extraído correctamente: in/b.rar",
                         "Extrayendo archivo .zip: in/c.zip",
                         "Archivo .zip extraído correctamente: in/c.zip",
                         "Extrayendo archivo .rar: in/link.rar",
                         "Error al extraer in/link.rar: error al crear el lector de .rar: read in/link.rar: is a "
                         "directory",
                         "Extrayendo archivo .rar: in/x.tar.rar",
                         "Archivo .rar extraído correctamente: in/x.tar.rar",
                         kSummary,
                     }));
  EXPECT_EQ(ReadFile(dir_.Join("out/B.rar.txt")), "B.rar");
  EXPECT_EQ(ReadFile(dir_.Join("out/c.zip.txt")), "c.zip");
}

TEST_F(BatchTest, FailingArchiveDoesNotStopTheRun) {
  WriteFile(dir_.Join("in/1.rar"), GoodRar("one.txt", "1"));
  WriteFile(dir_.Join("in/2.rar"), "");
  WriteFile(dir_.Join("in/3.zip"), "");
  WriteFile(dir_.Join("in/4.rar"), GoodRar("sub/four.txt", "4"));
  WriteFile(dir_.Join("in/5.rar"), GoodRar("one.txt", "overwritten"));
  RunResult r = Run();
  EXPECT_EQ(r.status, 0);
  // Two lines for each of five archives, then the summary. Archive k has its outcome at index 2k -
  // 1: 2.rar at 3, 5.rar at 9.
  ASSERT_EQ(r.lines.size(), 11u);
  EXPECT_EQ(r.lines[3], "Error al extraer in/2.rar: error al crear el lector de .rar: rar: no RAR marker found");
  EXPECT_EQ(r.lines[5].rfind("Error al extraer in/3.zip: error al abrir el archivo .zip: ", 0), 0u);
  EXPECT_EQ(r.lines[7],
            "Error al extraer in/4.rar: error al crear el archivo out/sub/four.txt: open out/sub/four.txt: no such "
            "file or directory");
  EXPECT_EQ(r.lines[9], "Archivo .rar extraído correctamente: in/5.rar");
  EXPECT_EQ(r.lines[10], kSummary);
  EXPECT_EQ(ReadFile(dir_.Join("out/one.txt")), "overwritten");
}

TEST_F(BatchTest, UnreadableArchiveFailsAtOpen) {
  // Root bypasses permission bits, so mode 0 would not make the open fail.
  if (geteuid() == 0) GTEST_SKIP() << "root reads everything";
  WriteFile(dir_.Join("in/a.rar"), GoodRar("a", "a"));
  ASSERT_EQ(chmod(dir_.Join("in/a.rar").c_str(), 0), 0);
  RunResult r = Run();
  EXPECT_EQ(r.lines[1], "Error al extraer in/a.rar: error al abrir el archivo .rar: open in/a.rar: permission denied");
}

}  // namespace
}  // namespace extraer
