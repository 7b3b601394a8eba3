#include "extract/write_entry.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "common/path.h"
#include "support/memory_stream.h"
#include "support/temp_dir.h"

namespace extraer {
namespace {

using testing::Exists;
using testing::IsDir;
using testing::MemoryStream;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs in the temp folder so paths and messages read like the log's.
class WriteEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    ASSERT_EQ(getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
    ASSERT_EQ(chdir(tmp_.Path().c_str()), 0);
  }
  void TearDown() override {
    umask(old_umask_);
    ASSERT_EQ(chdir(oldCwd_), 0);
  }
  std::string File(const std::string& out, const std::string& name, const std::string& data,
                   const std::string& err = "") {
    MemoryStream s(data, 1000, err);
    Status st = WriteEntry(out, name, false, &s);
    return st.Ok() ? "" : st.GetError().Text();
  }
  std::string Dir(const std::string& out, const std::string& name) {
    Status st = WriteEntry(out, name, true, nullptr);
    return st.Ok() ? "" : st.GetError().Text();
  }

  TempDir tmp_;
  char oldCwd_[4096];
  mode_t old_umask_;
};

TEST_F(WriteEntryTest, DirectoriesAreMadeOutermostFirstWithUmaskBits) {
  EXPECT_EQ(Dir("out", "docs/"), "");
  EXPECT_TRUE(IsDir("out/docs"));
  EXPECT_EQ(Mode("out"), 0755u);
  EXPECT_EQ(Mode("out/docs"), 0755u);
  // An existing directory is left alone, bits included.
  ASSERT_EQ(chmod("out/docs", 0700), 0);
  EXPECT_EQ(Dir("out", "docs"), "");
  EXPECT_EQ(Mode("out/docs"), 0700u);
  // A link to a directory counts as one.
  ASSERT_EQ(symlink("docs", "out/link"), 0);
  EXPECT_EQ(Dir("out", "link"), "");
}

TEST_F(WriteEntryTest, NonDirectoryInTheWayNamesTheBlockingPath) {
  ASSERT_EQ(mkdir("out", 0755), 0);
  WriteFile("out/docs", "x");
  EXPECT_EQ(Dir("out", "docs"), "error al crear el directorio out/docs: mkdir out/docs: not a directory");
  EXPECT_EQ(Dir("out", "docs/sub"), "error al crear el directorio out/docs/sub: mkdir out/docs: not a directory");
  ASSERT_EQ(symlink("nowhere", "out/dangling"), 0);
  EXPECT_EQ(Dir("out", "dangling"), "error al crear el directorio out/dangling: mkdir out/dangling: file exists");
}

TEST_F(WriteEntryTest, FilesNeedTheirParentAndKeepExistingBits) {
  EXPECT_EQ(File("out", "x.txt", "abc"),
            "error al crear el archivo out/x.txt: open out/x.txt: no such file or directory");
  EXPECT_FALSE(Exists("out"));
  ASSERT_EQ(mkdir("out", 0755), 0);
  EXPECT_EQ(File("out", "docs/x.txt", "abc"),
            "error al crear el archivo out/docs/x.txt: open out/docs/x.txt: no such file or directory");
  EXPECT_EQ(File("out", "x.txt", std::string(100000, 'a')), "");
  EXPECT_EQ(Mode("out/x.txt"), 0644u);
  ASSERT_EQ(chmod("out/x.txt", 0600), 0);
  EXPECT_EQ(File("out", "x.txt", "short"), "");  // truncated and rewritten in place
  EXPECT_EQ(ReadFile("out/x.txt"), "short");
  EXPECT_EQ(Mode("out/x.txt"), 0600u);
  EXPECT_EQ(File("out", "x.txt", ""), "");
  EXPECT_EQ(ReadFile("out/x.txt"), "");
  // A trailing "/" on a file entry makes a file.
  EXPECT_EQ(File("out", "docs/", "d"), "");
  EXPECT_FALSE(IsDir("out/docs"));
  EXPECT_EQ(File("out", "", "x"), "error al crear el archivo out: open out: is a directory");
}

TEST_F(WriteEntryTest, EmptyNameOnMissingOutputMakesTheOutputItself) {
  EXPECT_EQ(File("out", "", "x"), "");
  EXPECT_EQ(ReadFile("out"), "x");
}

TEST_F(WriteEntryTest, ReadFailureKeepsEveryDeliveredByte) {
  ASSERT_EQ(mkdir("out", 0755), 0);
  // The failing read hands over its bytes together with the error.
  std::string data(70000, 'z');
  EXPECT_EQ(File("out", "a.bin", data, "rar: bad file checksum"),
            "error al extraer el archivo out/a.bin: rar: bad file checksum");
  EXPECT_EQ(ReadFile("out/a.bin"), data);
}

TEST_F(WriteEntryTest, OutsideTheOutputIsRefusedBeforeAnythingIsMade) {
  ASSERT_EQ(mkdir("out", 0755), 0);
  for (const char* name : {"../evil.txt", "a/../../evil.txt", ".."}) {
    SCOPED_TRACE(name);
    std::string err = File("out", name, "x");
    EXPECT_NE(err.find("fuera del directorio de salida"), std::string::npos) << err;
    EXPECT_EQ(Dir("out", name).empty(), false);
  }
  EXPECT_FALSE(Exists("evil.txt"));
  ASSERT_EQ(mkdir("out/etc", 0755), 0);
  EXPECT_EQ(File("out", "/etc/x", "x"), "");  // absolute names land inside
  EXPECT_EQ(ReadFile("out/etc/x"), "x");
}

TEST_F(WriteEntryTest, ZeroByteInNameIsInvalidArgument) {
  using namespace std::string_literals;
  ASSERT_EQ(mkdir("out", 0755), 0);
  const std::string name("a\0b", 3);
  EXPECT_EQ(File("out", name, "x"), "error al crear el archivo out/a\0b: open out/a\0b: invalid argument"s);
  EXPECT_EQ(Dir("out", name + "/c"), "error al crear el directorio out/a\0b/c: mkdir out/a\0b: invalid argument"s);
  EXPECT_FALSE(Exists("out/a"));
}

// The walk once recursed per element and copied the parent path at each
// level: a 32,767-level name overflowed the stack and a 2 MB name exhausted
// memory. Now the outcome is the same as for any name: every directory the
// system can hold is made, and the walk stops at the first prefix of
// PATH_MAX bytes or more, which it names, with the system's own cause.
TEST_F(WriteEntryTest, DeepNamesStopAtThePathLimitQuickly) {
  ASSERT_EQ(mkdir("out", 0755), 0);
  struct Case {
    const char* label;
    std::string name;
  } cases[] = {
      {"32,767 levels",
       [] {
         std::string n;
         for (int i = 0; i < 32767; ++i) n += "a/";
         return n;
       }()},
      {"2 MB name of 200-byte elements",
       [] {
         std::string n;
         while (n.size() < (2u << 20)) n += std::string(200, 'b') + "/";
         return n;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string full = JoinPath("out", c.name);
    // The first prefix the system refuses: the shortest one of PATH_MAX bytes
    // or more that ends at an element's end.
    size_t blocked = full.find('/', PATH_MAX);
    if (blocked == std::string::npos) blocked = full.size();
    const size_t lastMade = full.rfind('/', PATH_MAX - 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Dir("out", c.name),
              "error al crear el directorio " + full + ": mkdir " + full.substr(0, blocked) + ": file name too long");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(IsDir(full.substr(0, lastMade)));
  }
}

TEST_F(WriteEntryTest, FullDiskIsAWriteFailure) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(symlink("/dev/full", "full"), 0);
  EXPECT_EQ(File(".", "full", "data"), "error al extraer el archivo full: write full: no space left on device");
}

}  // namespace
}  // namespace extraer
