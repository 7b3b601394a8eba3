// Hostile names and a hostile environment, end to end on the binary. Every
// run happens in work/ inside a sentinel tree: files beside out/ and in the
// folder above must come through unchanged, whatever the archive holds.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "support/rar_writer.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace extraer {
namespace {

using namespace extraer::testing;
using Lines = std::vector<std::string>;
using Tree = std::vector<std::string>;

enum class Kind { kRar4, kRar5, kZip };

struct File {
  std::string name;
  std::string data;
};

const char* Ext(Kind k) { return k == Kind::kZip ? "zip" : "rar"; }

std::string Build(Kind kind, const std::vector<File>& files) {
  std::string out;
  std::vector<ZipEntry> zip;
  for (const File& f : files) {
    if (kind == Kind::kRar4) out += Rar4File(f.name, f.data);
    if (kind == Kind::kRar5) out += Rar5File(f.name, f.data);
    if (kind == Kind::kZip) zip.push_back(ZipEntry::Stored(f.name, f.data));
  }
  if (kind == Kind::kRar4) return Rar4Marker() + Rar4Main() + out + Rar4End();
  if (kind == Kind::kRar5) return Rar5Marker() + Rar5Main() + out + Rar5End();
  return BuildZip(zip);
}

// root/ holds outside.txt and work/; work/ is the working directory with
// .env, in/, out/ and beside.txt.
class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(root_.Join("outside.txt"), "outside");
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    WriteFile(work_ + "/.env", "");
    WriteFile(work_ + "/beside.txt", "beside");
    ASSERT_EQ(mkdir((work_ + "/in").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work_ + "/out").c_str(), 0755), 0);
  }
  void TearDown() override {
    if (mounted_) umount2((work_ + "/out").c_str(), MNT_DETACH);
  }

  // Everything but out/ and in/, with the contents of the sentinels.
  Tree Around() {
    Tree t;
    for (const std::string& e : ListTree(root_.Path())) {
      if (e.rfind("d work/out", 0) == 0 || e.rfind("f work/out", 0) == 0) continue;
      if (e.rfind("f work/in/", 0) == 0) continue;
      t.push_back(e);
    }
    t.push_back(ReadFile(root_.Join("outside.txt")) + "|" + ReadFile(work_ + "/beside.txt"));
    return t;
  }
  RunResult Run() { return RunBinary(work_, {"PATH=/usr/bin:/bin", "TZ=UTC", "RAR_FOLDER=in", "OUTPUT_DIR=out"}); }
  // Runs the one archive in/a.EXT and returns the line of its outcome.
  std::string RunOne(Kind kind, const std::vector<File>& files) {
    WriteFile(work_ + "/in/a." + Ext(kind), Build(kind, files));
    return Outcome(Run());
  }
  static std::string Outcome(const RunResult& r) {
    EXPECT_EQ(r.status, 0);
    return r.lines.size() == 3 ? r.lines[1] : "unexpected log: " + r.rawStderr;
  }
  bool MountOut(unsigned long flags) {
    if (geteuid() != 0) return false;
    mounted_ = mount("tmpfs", (work_ + "/out").c_str(), "tmpfs", flags, "size=64k,mode=0755") == 0;
    return mounted_;
  }

  TempDir root_;
  std::string work_ = root_.Join("work");
  bool mounted_ = false;
};

// Names that try to leave the output directory or that the file system
// treats specially. The entries around the hostile one show that what came
// before stays and that nothing after a failure is written.
TEST_F(FaultsTest, HostileNamesStayInsideTheOutputDirectory) {
  const std::string nul("a\0b", 3);
  const std::string badUtf8 = "\xff\xfe\xc3(.txt";
  struct Case {
    std::string name;
    // Outcome for RAR 1.5-4.x, RAR 5.0 and ZIP: "ok" for the success line,
    // else the failure line's text after "Error al extraer in/a.EXT: ".
    std::array<std::string, 3> outcome;
    Tree out;                  // out/ afterwards
    std::optional<Tree> out4;  // when RAR 1.5-4.x differs
  };
  auto refused = [](const std::string& path) {
    return "error: la ruta " + path + " queda fuera del directorio de salida";
  };
  auto all = [](const std::string& s) { return std::array<std::string, 3>{s, s, s}; };
  const Tree keepOnly = {"f keep.txt 4"};
  std::vector<Case> cases;
  auto add = [&](std::string name, std::array<std::string, 3> o, Tree out, std::optional<Tree> out4 = {}) {
    cases.push_back({std::move(name), std::move(o), std::move(out), std::move(out4)});
  };
  add("../evil.txt", all(refused("evil.txt")), keepOnly);
  add("../../evil.txt", all(refused("../evil.txt")), keepOnly);
  add("a/../../evil.txt", all(refused("evil.txt")), keepOnly);
  add("..", all(refused(".")), keepOnly);
  add("../out/in.txt", all("ok"), {"f after.txt 5", "f in.txt 7", "f keep.txt 4"});
  add("/abs.txt", all("ok"), {"f abs.txt 7", "f after.txt 5", "f keep.txt 4"});
  add("//etc/passwd", all("error al crear el archivo out/etc/passwd: open out/etc/passwd: no such file or directory"),
      keepOnly);
  // RAR 1.5-4.x turns "\" into "/"; the other two keep it as a name byte.
  add("..\\evil.txt", {refused("evil.txt"), "ok", "ok"}, {"f ..\\evil.txt 7", "f after.txt 5", "f keep.txt 4"},
      keepOnly);
  // The log shows control bytes escaped, so a name cannot forge a line.
  add(nul, all("error al crear el archivo out/a\\x00b: open out/a\\x00b: invalid argument"), keepOnly);
  add("../x\n2026/12/15 03:38:01 Archivo .zip extraído correctamente: in/evil.zip",
      all(refused("x\\n2026/12/15 03:38:01 Archivo .zip extraído correctamente: in/evil.zip")), keepOnly);
  add("\x1b[2Jcls.txt", all("ok"), {"f \x1b[2Jcls.txt 7", "f after.txt 5", "f keep.txt 4"});
  add(badUtf8, all("ok"), {"f after.txt 5", "f keep.txt 4", "f " + badUtf8 + " 7"});

  for (const Case& c : cases) {
    for (Kind kind : {Kind::kRar4, Kind::kRar5, Kind::kZip}) {
      const int k = static_cast<int>(kind);
      SCOPED_TRACE(c.name + " in ." + Ext(kind) + (k == 0 ? " (RAR 1.5-4.x)" : ""));
      Tree before = Around();
      ASSERT_EQ(system(("find '" + work_ + "/out' '" + work_ + "/in' -mindepth 1 -delete").c_str()), 0);
      std::string line = RunOne(kind, {{"keep.txt", "keep"}, {c.name, "hostile"}, {"after.txt", "after"}});
      std::string archive = std::string("in/a.") + Ext(kind);
      if (c.outcome[k] == "ok") {
        EXPECT_EQ(line, std::string("Archivo .") + Ext(kind) + " extraído correctamente: " + archive);
      } else {
        EXPECT_EQ(line, "Error al extraer " + archive + ": " + c.outcome[k]);
      }
      EXPECT_EQ(ListTree(work_ + "/out"), kind == Kind::kRar4 && c.out4 ? *c.out4 : c.out);
      EXPECT_EQ(Around(), before);
    }
  }
}

// Directory entries with the same names: refused outside, created inside.
TEST_F(FaultsTest, HostileDirectoryEntries) {
  Tree before = Around();
  Rar5FileOptions dir;
  dir.dir = true;
  dir.fileFlags = 0;
  WriteFile(work_ + "/in/a.rar",
            Rar5Marker() + Rar5Main() + Rar5File("/d", "", dir) + Rar5File("d/../../up", "", dir) + Rar5End());
  EXPECT_EQ(Outcome(Run()), "Error al extraer in/a.rar: error: la ruta up queda fuera del directorio de salida");
  EXPECT_EQ(ListTree(work_ + "/out"), (Tree{"d d"}));
  EXPECT_EQ(Around(), before);
}

// A full file system during the copy: the write's cause and the partial file.
// As root a 64 KiB tmpfs is mounted on out/; otherwise a file-size limit
// stands in for it (the write then fails with "file too large").
TEST_F(FaultsTest, FullFileSystemLeavesThePartialFile) {
  const std::string big(256 * 1024, 'z');
  WriteFile(work_ + "/in/a.rar", Build(Kind::kRar4, {{"x", big}, {"after", "a"}}));
  std::string cause = "no space left on device";
  RunResult r;
  if (MountOut(0)) {
    r = Run();
  } else {
    // The limit and the ignored SIGXFSZ are inherited by the binary.
    cause = "file too large";
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit lim = old;
    lim.rlim_cur = 64 * 1024;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    r = Run();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
  }
  EXPECT_EQ(Outcome(r), "Error al extraer in/a.rar: error al extraer el archivo out/x: write out/x: " + cause);
  const std::string partial = ReadFile(work_ + "/out/x");
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), big.size());
  EXPECT_EQ(partial, big.substr(0, partial.size()));
  EXPECT_FALSE(Exists(work_ + "/out/after"));
}

// A read-only output directory: as root a read-only tmpfs, otherwise 0555.
TEST_F(FaultsTest, ReadOnlyOutputDirectory) {
  std::string cause = "permission denied";
  if (MountOut(MS_RDONLY)) {
    cause = "read-only file system";
  } else {
    if (geteuid() == 0) GTEST_SKIP() << "root without mount: cannot make out/ read-only";
    ASSERT_EQ(chmod((work_ + "/out").c_str(), 0555), 0);
  }
  Tree before = Around();
  Rar5FileOptions dir;
  dir.dir = true;
  dir.fileFlags = 0;
  EXPECT_EQ(RunOne(Kind::kRar5, {{"x", "data"}}),
            "Error al extraer in/a.rar: error al crear el archivo out/x: open out/x: " + cause);
  WriteFile(work_ + "/in/a.rar", Rar5Marker() + Rar5Main() + Rar5File("d", "", dir) + Rar5End());
  EXPECT_EQ(Outcome(Run()), "Error al extraer in/a.rar: error al crear el directorio out/d: mkdir out/d: " + cause);
  EXPECT_EQ(ListTree(work_ + "/out"), Tree{});
  EXPECT_EQ(Around(), before);
}

// Archive names from the source folder reach the log too: a line feed in one
// once split its lines and could forge a success line.
TEST_F(FaultsTest, ArchiveNameWithControlBytesLogsOneLine) {
  WriteFile(work_ + "/in/x\n03:38:01 Archivo .zip extraído correctamente\x1b[1A\x7f.zip", "");
  RunResult r = Run();
  const std::string logged = "in/x\\n03:38:01 Archivo .zip extraído correctamente\\x1b[1A\\x7f.zip";
  EXPECT_EQ(r.lines, (Lines{
                         "Extrayendo archivo .zip: " + logged,
                         "Error al extraer " + logged + ": error al abrir el archivo .zip: zip: not a valid zip file",
                         "- Todos los archivos .rar y .zip han sido procesados correctamente.",
                     }));
}

// A link named x.zip that leads to a folder (the RAR case is in the batch
// tests) is handed to the extractor, which fails at its open.
TEST_F(FaultsTest, LinkToAFolderNamedZip) {
  ASSERT_EQ(mkdir((work_ + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../folder", (work_ + "/in/x.zip").c_str()), 0);
  RunResult r = Run();
  ASSERT_EQ(r.lines.size(), 3u) << r.rawStderr;
  EXPECT_EQ(r.lines[1], "Error al extraer in/x.zip: error al abrir el archivo .zip: read in/x.zip: is a directory");
  EXPECT_EQ(ListTree(work_ + "/out"), Tree{});
}

// Links already in the output tree are followed, by design: a directory entry
// accepts a link to a directory as that directory, and a file entry's open
// follows a link at its path. Archives never create links, so only a tree
// prepared by someone else can lead outside this way; these cases pin the
// behaviour down so that a change of it is deliberate.
TEST_F(FaultsTest, LinksAlreadyInTheOutputTreeAreFollowed) {
  ASSERT_EQ(mkdir((work_ + "/elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../elsewhere", (work_ + "/out/linkdir").c_str()), 0);
  ASSERT_EQ(symlink("../beside.txt", (work_ + "/out/linkfile").c_str()), 0);
  Rar5FileOptions dir;
  dir.dir = true;
  dir.fileFlags = 0;
  WriteFile(work_ + "/in/a.rar", Rar5Marker() + Rar5Main() + Rar5File("linkdir", "", dir) +
                                     Rar5File("linkdir/f.txt", "through the link") + Rar5File("linkfile", "replaced") +
                                     Rar5End());
  EXPECT_EQ(Outcome(Run()), "Archivo .rar extraído correctamente: in/a.rar");
  EXPECT_EQ(ReadFile(work_ + "/elsewhere/f.txt"), "through the link");
  EXPECT_EQ(ReadFile(work_ + "/beside.txt"), "replaced");
  // The links themselves stay links.
  struct stat st;
  ASSERT_EQ(lstat((work_ + "/out/linkfile").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// More entries than a 16-bit count holds, with the classic end record's count
// cut to 16 bits: every entry is written.
TEST_F(FaultsTest, ZipWithMoreThan65535Entries) {
  constexpr int kEntries = 65537;
  std::vector<ZipEntry> entries;
  entries.reserve(kEntries);
  for (int i = 0; i < kEntries - 1; ++i) entries.push_back(ZipEntry::Stored("f" + std::to_string(i), ""));
  entries.push_back(ZipEntry::Stored("f65536", "last"));
  ZipLayout layout;
  layout.count = kEntries & 0xFFFF;
  WriteFile(work_ + "/in/a.zip", BuildZip(entries, layout));
  Tree before = Around();
  EXPECT_EQ(Outcome(Run()), "Archivo .zip extraído correctamente: in/a.zip");
  Tree out = ListTree(work_ + "/out");
  EXPECT_EQ(out.size(), static_cast<size_t>(kEntries));
  EXPECT_EQ(ReadFile(work_ + "/out/f65536"), "last");
  EXPECT_EQ(Around(), before);
}

}  // namespace
}  // namespace extraer
