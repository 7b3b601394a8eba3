/*
 * Checks how a .env file on disk ends up in the process environment, and what error text comes
 * back when it can't be loaded. Tests that need file content write it into the fixture's temporary
 * directory, call LoadEnvFile, then read the result through getenv. One test calls
 * MergeIntoEnvironment directly on a table built by hand. The environment is shared by the whole
 * test process, so the fixture clears the listed names around every test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "envfile/env_file.h"
#include "support/temp_dir.h"

namespace extraer {
namespace {

// Every variable these tests touch starts with this prefix and is removed
// before and after each test.
constexpr const char* kNames[] = {
    "EXTRAER_ENVT_A",    "EXTRAER_ENVT_B",    "EXTRAER_ENVT_PRESENT", "EXTRAER_ENVT_EMPTY",
    "EXTRAER_ENVT_NEW",  "EXTRAER_ENVT_NUL",  "EXTRAER_ENVT_OK",      "EXTRAER_ENVT_X",
    "EXTRAER_ENVT_SEEN", "EXTRAER_ENVT_LAST", "EXTRAER_ENVT lower",   "EXTRAER_ENVT_HOME",
};

// Null means unset and "" means set but empty, a difference several tests rely on. The pointer
// belongs to the environment, so use it before the next setenv or unsetenv.
const char* Get(const char* name) { return ::getenv(name); }

class LoadEnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  // A new test variable must be added to kNames: one left over from an earlier test would count as
  // present, and the merge would keep its old value.
  static void Clear() {
    for (const char* n : kNames) ::unsetenv(n);
  }
  // The path is the same on every call, so a test can't hold two such files at once.
  std::string Write(const std::string& content) {
    std::string path = dir_.Join(".env");
    testing::WriteFile(path, content);
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(LoadEnvFileTest, MissingFile) {
  Status s = LoadEnvFile(dir_.Join(".env"));
  ASSERT_FALSE(s.Ok());
  EXPECT_EQ(s.GetError().Text(), "open " + dir_.Join(".env") + ": no such file or directory");
}

// Opening a directory for reading succeeds and only the read fails, hence "read" and not "open" in
// the text.
TEST_F(LoadEnvFileTest, DirectoryIsAReadError) {
  std::string path = dir_.Join("adir");
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  Status s = LoadEnvFile(path);
  ASSERT_FALSE(s.Ok());
  EXPECT_EQ(s.GetError().Text(), "read " + path + ": is a directory");
}

TEST_F(LoadEnvFileTest, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::string path = Write("EXTRAER_ENVT_A=1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  Status s = LoadEnvFile(path);
  ASSERT_FALSE(s.Ok());
  EXPECT_EQ(s.GetError().Text(), "open " + path + ": permission denied");
}

TEST_F(LoadEnvFileTest, RefusesFilesOverTheBound) {
  std::string path = Write("");
  // Growing the empty file with truncate gives it a size one byte over the bound without writing
  // that much data.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxEnvFileSize + 1)), 0);
  Status s = LoadEnvFile(path);
  ASSERT_FALSE(s.Ok());
  EXPECT_EQ(s.GetError().Text(), "read " + path + ": file too large (more than 64 MiB)");
}

TEST_F(LoadEnvFileTest, AcceptsAFileAtTheBound) {
  // Exactly the bound: a definition padded with line feeds.
  std::string content = "EXTRAER_ENVT_LAST=end";
  content.resize(static_cast<size_t>(kMaxEnvFileSize), '\n');
  Status s = LoadEnvFile(Write(content));
  ASSERT_TRUE(s.Ok()) << s.GetError().Text();
  ASSERT_NE(Get("EXTRAER_ENVT_LAST"), nullptr);
  EXPECT_STREQ(Get("EXTRAER_ENVT_LAST"), "end");
}

TEST_F(LoadEnvFileTest, EmptyFileSetsNothing) {
  EXPECT_TRUE(LoadEnvFile(Write("")).Ok());
  EXPECT_TRUE(LoadEnvFile(Write("# only comments\n\n   \n# EXTRAER_ENVT_A=1\n")).Ok());
  EXPECT_EQ(Get("EXTRAER_ENVT_A"), nullptr);
}

TEST_F(LoadEnvFileTest, PresentNamesAreKept) {
  ASSERT_EQ(::setenv("EXTRAER_ENVT_PRESENT", "from-env", 1), 0);
  ASSERT_EQ(::setenv("EXTRAER_ENVT_EMPTY", "", 1), 0);
  Status s =
      LoadEnvFile(Write("EXTRAER_ENVT_PRESENT=from-file\n"
                        "EXTRAER_ENVT_EMPTY=/some/folder\n"
                        "EXTRAER_ENVT_NEW=new\n"
                        // The file's own definition is what later statements see.
                        "EXTRAER_ENVT_SEEN=$EXTRAER_ENVT_PRESENT\n"
                        // A name only the process environment holds expands to nothing.
                        "EXTRAER_ENVT_X=$EXTRAER_ENVT_EMPTY$EXTRAER_ENVT_HOME/data\n"));
  ASSERT_TRUE(s.Ok()) << s.GetError().Text();
  EXPECT_STREQ(Get("EXTRAER_ENVT_PRESENT"), "from-env");
  EXPECT_STREQ(Get("EXTRAER_ENVT_EMPTY"), "");
  EXPECT_STREQ(Get("EXTRAER_ENVT_NEW"), "new");
  EXPECT_STREQ(Get("EXTRAER_ENVT_SEEN"), "from-file");
  // "/some/folder" is the file's own definition, although the process keeps its empty value;
  // EXTRAER_ENVT_HOME is not defined in the file and adds nothing.
  EXPECT_STREQ(Get("EXTRAER_ENVT_X"), "/some/folder/data");
}

TEST_F(LoadEnvFileTest, ProcessEnvironmentIsNotConsultedByTheParse) {
  ASSERT_EQ(::setenv("EXTRAER_ENVT_HOME", "/home/x", 1), 0);
  ASSERT_TRUE(LoadEnvFile(Write("EXTRAER_ENVT_X=$EXTRAER_ENVT_HOME/data\n")).Ok());
  EXPECT_STREQ(Get("EXTRAER_ENVT_X"), "/data");
}

TEST_F(LoadEnvFileTest, EmptyNamesAndNulValuesAreSkipped) {
  using namespace std::string_literals;
  // The s suffix keeps the text after the embedded NUL; as a plain C string the content would end
  // at "a".
  Status s =
      LoadEnvFile(Write("=value\n: other\nEXTRAER_ENVT_NUL=a\0b\nEXTRAER_ENVT_OK=1\nEXTRAER_ENVT lower=spaced\n"s));
  ASSERT_TRUE(s.Ok()) << s.GetError().Text();
  EXPECT_EQ(Get("EXTRAER_ENVT_NUL"), nullptr);
  EXPECT_STREQ(Get("EXTRAER_ENVT_OK"), "1");
  EXPECT_STREQ(Get("EXTRAER_ENVT lower"), "spaced");
  EXPECT_EQ(Get(""), nullptr);
}

// Each file starts with a valid A=1, so a loader that set variables while parsing would leave A
// behind.
TEST_F(LoadEnvFileTest, NothingIsSetWhenTheParseFails) {
  const std::vector<std::string> files = {
      "EXTRAER_ENVT_A=1\nEXTRAER_ENVT_B=2\nBAD-NAME=3\n",
      "EXTRAER_ENVT_A=1\nEXTRAER_ENVT_B=\"open\n",
      "EXTRAER_ENVT_A=1\nEXTRAER_ENVT_B=2\nexport ",
      "EXTRAER_ENVT_A=1\nEXTRAER_ENVT_B\n",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(LoadEnvFile(Write(file)).Ok());
    EXPECT_EQ(Get("EXTRAER_ENVT_A"), nullptr);
    EXPECT_EQ(Get("EXTRAER_ENVT_B"), nullptr);
  }
}

TEST_F(LoadEnvFileTest, ParseErrorTextReachesTheCaller) {
  // The literal is split because a hex escape takes every hex digit that follows, and the E of
  // EXTRAER would be read as part of \xBF.
  Status s =
      LoadEnvFile(Write("\xEF\xBB\xBF"
                        "EXTRAER_ENVT_A=1\n"));
  ASSERT_FALSE(s.Ok());
  EXPECT_EQ(s.GetError().Text(), R"(unexpected character "»" in variable name near "\ufeffEXTRAER_ENVT_A=1\n")");
}

TEST_F(LoadEnvFileTest, LastDefinitionWinsAndCrLfFolds) {
  // Within the file the later A=2 replaces A=1, unlike a name already in the environment, which
  // beats the file.
  ASSERT_TRUE(LoadEnvFile(Write("EXTRAER_ENVT_A=1\r\nEXTRAER_ENVT_B=\"x\r\ny\"\r\nEXTRAER_ENVT_A=2\r\n")).Ok());
  EXPECT_STREQ(Get("EXTRAER_ENVT_A"), "2");
  EXPECT_STREQ(Get("EXTRAER_ENVT_B"), "x\ny");
}

// The merge itself, on a table built by hand: the order of setting cannot
// matter since the names present are taken before the first set.
TEST_F(LoadEnvFileTest, MergeTakesNamesPresentOnce) {
  EnvTable table;
  table.Set("EXTRAER_ENVT_A", "one");
  table.Set("EXTRAER_ENVT_B", "two");
  table.Set("EXTRAER_ENVT_A", "three");  // replaces in place
  ASSERT_EQ(table.Size(), 2u);
  ASSERT_EQ(::setenv("EXTRAER_ENVT_B", "kept", 1), 0);
  ASSERT_TRUE(MergeIntoEnvironment(table).Ok());
  EXPECT_STREQ(Get("EXTRAER_ENVT_A"), "three");
  EXPECT_STREQ(Get("EXTRAER_ENVT_B"), "kept");
  // A second merge finds A present and leaves it.
  EnvTable again;
  // A is now present only because the first merge set it, so "four" is ignored just as a value
  // from outside would cause.
  again.Set("EXTRAER_ENVT_A", "four");
  ASSERT_TRUE(MergeIntoEnvironment(again).Ok());
  EXPECT_STREQ(Get("EXTRAER_ENVT_A"), "three");
}

}  // namespace
}  // namespace extraer
