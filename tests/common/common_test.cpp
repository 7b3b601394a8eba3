#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/path.h"
#include "support/temp_dir.h"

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
      {"out", "../x", "x"},  // escapes: caught by IsInside
      {"../out", "a", "../out/a"},
      {"/", "..", "/"},                     // ".." dropped at the root
      {"out", "a\\b.txt", "out/a\\b.txt"},  // backslash is a plain byte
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
      {"out", "out", true},
      {"out", "out/a", true},
      {"out", "x", false},
      {"out", "outx/a", false},
      {"./out/", "out/a", true},
      {".", "a", true},
      {".", "..", false},
      {".", "../a", false},
      {"..", "../a", true},
      {"../out", "../out/b", true},
      {"../out", "../b", false},
      {"/", "/etc", true},
      {"/srv/out", "/srv/x", false},
      {"out", "out/..x", true},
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

// A regular file passes over bytes by moving its position and stops at its
// end as a read would; a pipe cannot, and nothing of it is consumed by the
// refusal.
TEST(FileIo, RegularFilesSkipWithoutReadingPipesDoNot) {
  testing::TempDir dir;
  const std::string path = dir.Join("f");
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  testing::WriteFile(path, data);
  Result<Fd> fd = OpenFile(path, O_RDONLY);
  ASSERT_TRUE(fd.Ok());
  FileStream file(fd.Value().Get(), path);
  uint8_t buf[4];
  ASSERT_EQ(file.Read(buf).count, 4u);
  uint64_t passed = 0;
  ASSERT_TRUE(file.SkipWithoutReading(100, &passed));
  EXPECT_EQ(passed, 100u);
  ASSERT_EQ(file.Read(std::span<uint8_t>(buf, 1)).count, 1u);
  EXPECT_EQ(buf[0], static_cast<uint8_t>(data[104]));
  ASSERT_TRUE(file.SkipWithoutReading(uint64_t{16} << 40, &passed));
  EXPECT_EQ(passed, 1000u - 105);
  EXPECT_EQ(file.Read(buf).state, ReadState::kEnd);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);
  FileStream pipeStream(fds[0], "p");
  EXPECT_FALSE(pipeStream.SkipWithoutReading(2, &passed));
  ReadResult r = pipeStream.Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.count), "abc");
  close(fds[0]);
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

// A name with a line feed once forged a whole log line, and a C1 control or
// a byte outside UTF-8 reached the terminal or the journal raw (the journal
// then stores the line as a blob). Every control character (C0, DEL, C1) and
// every byte outside well-formed UTF-8 is escaped, byte by byte; every other
// character is written as it is.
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
      {"back\\slash \xc3\xb1 ~ \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"s,  // valid UTF-8 from U+00A0 up
       "back\\slash \xc3\xb1 ~ \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0\n"},
      // C1 controls: CSI, NEL, the first and the last.
      {"csi \xc2\x9b"
       "2J nel \xc2\x85 \xc2\x80\xc2\x9f"s,
       "csi \\xc2\\x9b2J nel \\xc2\\x85 \\xc2\\x80\\xc2\\x9f\n"},
      // Bytes outside well-formed UTF-8: stray continuation bytes (0x9b alone
      // is CSI in 8-bit terminals), bytes never used, a cut sequence, an
      // overlong form, a surrogate, a lone C2 before ASCII.
      {"\x9b \x80 \xff\xfe \xe2\x82 \xc0\xaf \xed\xa0\x80 \xc2x"s,
       "\\x9b \\x80 \\xff\\xfe \\xe2\\x82 \\xc0\\xaf \\xed\\xa0\\x80 \\xc2x\n"},
      {"\xe2\x82\xac\xc2"s, "\xe2\x82\xac\\xc2\n"},  // a cut sequence at the very end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(FormatLogLine(t, c.message), prefix + c.logged);
  }
}

// A line quoting a name of megabytes is built whole only when its memory can
// be had; short of it (a name near an address-space limit once ended the
// process here), it is written in pieces: the same bytes, escapes across the
// pieces' borders included.
TEST(Log, LineShortOfMemoryIsWrittenInPieces) {
#ifdef EXTRAER_SANITIZED
  GTEST_SKIP() << "an address-space limit leaves the sanitizers' allocator no room";
#endif
  std::string message;
  const std::string pattern = "ab\xc2\x9b\n\x9b\xe2\x82\xac \x1b\xf0\x9f\x98\x80";
  while (message.size() < (size_t{8} << 20)) message += pattern;
  message += "\n";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    // Room for a few MiB more than the process holds: not for the line.
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(2);
    const rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{4} << 20);
    const rlimit limit = {bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    LogLine(message);
    _exit(0);
  }
  close(fds[1]);
  std::string logged;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) logged.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string expected = FormatLogLine(tm{}, message);
  ASSERT_GT(logged.size(), 20u);
  EXPECT_TRUE(logged.substr(20) == expected.substr(20)) << logged.size() << " bytes against " << expected.size();
}

TEST(Crc32, ChainsLikeZlib) {
  const uint8_t data[] = "123456789";
  EXPECT_EQ(Crc32(0, data, 9), 0xCBF43926u);
  EXPECT_EQ(Crc32(Crc32(0, data, 4), data + 4, 5), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, data, 0), 0u);
}

}  // namespace
}  // namespace extraer
