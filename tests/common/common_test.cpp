#include <errno.h>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/path.h"

namespace extraer {
namespace {

TEST(Path, JoinCleansTheWholeString) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"out", "docs//a/./b.txt", "out/docs/a/b.txt"},
      {"out", "/docs/b.txt", "out/docs/b.txt"},  // never absolute
      {"out", "docs/sub/../b.txt", "out/docs/b.txt"},
      {"./out/", "x.txt", "out/x.txt"},
      {".", "x.txt", "x.txt"},
      {"out", "", "out"},
      {"out", "../x", "x"},                        // escapes: caught by IsInside
      {"../out", "a", "../out/a"},
      {"/", "..", "/"},                            // ".." dropped at the root
      {"out", "a\\b.txt", "out/a\\b.txt"},         // backslash is a plain byte
      {"out", "..\\x", "out/..\\x"},
      {"a/..", "..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want);
  }
  // A zero byte is an ordinary byte of the path.
  EXPECT_EQ(JoinPath("out", std::string("a\0b", 3)), std::string("out/a\0b", 7));
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("///"), "/");
}

TEST(Path, InsideComparesElements) {
  struct Case {
    const char* dir;
    const char* path;
    bool inside;
  } cases[] = {
      {"out", "out", true},          {"out", "out/a", true},      {"out", "x", false},
      {"out", "outx/a", false},      {"./out/", "out/a", true},   {".", "a", true},
      {".", "..", false},            {".", "../a", false},        {"..", "../a", true},
      {"../out", "../out/b", true},  {"../out", "../b", false},   {"/", "/etc", true},
      {"/srv/out", "/srv/x", false}, {"out", "out/..x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " vs " + c.path);
    EXPECT_EQ(IsInside(c.dir, c.path), c.inside);
  }
}

TEST(FileIo, ErrnoTextsAreLowerCaseSystemDescriptions) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOSPC), "no space left on device");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(ENAMETOOLONG), "file name too long");
  EXPECT_EQ(ErrnoText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(ErrnoText(9999), "errno 9999");
  EXPECT_EQ(SysError("open", "out/a", ENOTDIR).Text(), "open out/a: not a directory");
}

TEST(FileIo, PathWithZeroByteIsRefusedNotCut) {
  Result<Fd> fd = OpenFile(std::string("/dev/null\0x", 11), 0);
  ASSERT_FALSE(fd.Ok());
  EXPECT_EQ(fd.GetError().Text(), std::string("open /dev/null\0x: invalid argument", 34));
}

TEST(Log, LineFormat) {
  struct tm t = {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(FormatLogLine(t, "hola"), "2026/01/05 07:03:09 hola\n");
  EXPECT_EQ(FormatLogLine(t, "hola\n"), "2026/01/05 07:03:09 hola\n");  // no second line feed
  EXPECT_EQ(FormatLogLine(t, ""), "2026/01/05 07:03:09 \n");
  t.tm_year = 999 - 1900;
  EXPECT_EQ(FormatLogLine(t, "x"), "0999/01/05 07:03:09 x\n");
}

// A name with a line feed once forged a whole log line. Every control byte
// is escaped; every other byte, UTF-8 or not, is written as it is.
TEST(Log, ControlBytesAreEscaped) {
  using namespace std::string_literals;
  struct tm t = {};
  t.tm_year = 2026 - 1900;
  t.tm_mday = 1;
  const std::string prefix = "2026/01/01 00:00:00 ";
  struct Case {
    std::string message;
    std::string logged;  // after the prefix, final line feed included
  } cases[] = {
      {"Error al extraer in/a.zip: ../x\n2026/12/15 03:38:01 Archivo .zip extraído correctamente: in/evil.zip"s,
       "Error al extraer in/a.zip: ../x\\n2026/12/15 03:38:01 Archivo .zip extraído correctamente: in/evil.zip\n"},
      {"\a\b\t\v\f\r"s, "\\a\\b\\t\\v\\f\\r\n"},
      {"nul \0 esc \x1b[2J del \x7f us \x1f"s, "nul \\x00 esc \\x1b[2J del \\x7f us \\x1f\n"},
      {"a\n\n"s, "a\\n\n"},  // only the last line feed is the line's own
      {"\n"s, "\n"},
      {"back\\slash \xff\xfe \xc3\xb1 ~ \x80"s, "back\\slash \xff\xfe \xc3\xb1 ~ \x80\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(FormatLogLine(t, c.message), prefix + c.logged);
  }
}

TEST(Crc32, ChainsLikeZlib) {
  const uint8_t data[] = "123456789";
  EXPECT_EQ(Crc32(0, data, 9), 0xCBF43926u);
  EXPECT_EQ(Crc32(Crc32(0, data, 4), data + 4, 5), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, data, 0), 0u);
}

}  // namespace
}  // namespace extraer
