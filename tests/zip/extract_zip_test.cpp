// ExtractZip over the reader and the entry writer: what lands on disk, which
// message a failure carries, and that nothing stays open.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

#include "extract/extract.h"
#include "support/same_bytes.h"
#include "zip/zip_test_util.h"

namespace extraer::testing {
namespace {

// The count includes ".", ".." and the descriptor opendir itself uses. These are the same in both
// calls, so only the difference between two counts means anything.
int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

// Adds no slash: the entry is a folder only if the name ends in one or the caller sets a creator
// host and attributes that say so.
ZipEntry Dir(std::string name) { return ZipEntry::Stored(std::move(name), ""); }

class ExtractZipTest : public ZipFileTest {
 protected:
  // Only names the folder. Extract creates it, so a test can also run with no output folder at
  // all.
  void SetUp() override { out_ = dir_.Join("out"); }

  // Runs ExtractZip on the archive bytes; "" on success, else the error.
  std::string Extract(const std::string& bytes, bool makeOut = true) {
    // mkdir fails on an existing folder, and a test may call Extract more than once.
    if (makeOut && !Exists(out_)) WriteDir();
    std::string path = Write(bytes);
    // Counted after the archive is written, so that only ExtractZip runs between the two counts.
    int before = OpenDescriptors();
    Status status = ExtractZip(path, out_);
    EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
    return status.Ok() ? "" : status.GetError().Text();
  }
  // ASSERT_EQ returns without a value on failure, so it needs a void function and cannot stand in
  // Extract itself.
  void WriteDir() { ASSERT_EQ(::mkdir(out_.c_str(), 0777), 0); }

  std::string out_;
};

TEST_F(ExtractZipTest, WritesEveryEntryInDirectoryOrder) {
  const std::string text = TextBytes(200000), noise = NoiseBytes(70000);
  ZipEntry unixDir = Dir("notes");
  // Host 3 (Unix) in the high byte makes the upper half of externalAttrs a Unix mode. "notes" has
  // no trailing slash, so the mode alone marks it as a folder.
  unixDir.versionMadeBy = 3 << 8 | 30;
  unixDir.externalAttrs = 0040755u << 16;
  ZipEntry link = ZipEntry::Stored("docs/link", "../target.txt");
  link.versionMadeBy = 3 << 8 | 30;
  link.externalAttrs = 0120777u << 16;
  ZipEntry dirWithData = ZipEntry::Stored("data/", "ignored");
  // A file entry with method 12 fails to open, as a later test shows; success here means that a
  // folder's data is left unread.
  dirWithData.method = 12;
  dirWithData.crc = 1;
  std::vector<ZipEntry> entries = {
      Dir("docs/"),
      ZipEntry::Deflated("docs/a.txt", text),
      ZipEntry::Stored("docs/b.bin", noise),
      ZipEntry::Stored("empty", ""),
      unixDir,
      link,
      dirWithData,
      ZipEntry::Stored("a\\b.txt", "backslash"),
      ZipEntry::Stored("same", "first, longer"),
      ZipEntry::Deflated("same", "second"),
      ZipEntry::Deflated("docs/dd.txt", text).WithDescriptor(false),
  };
  EXPECT_EQ(Extract(BuildZip(entries)), "");
  EXPECT_BYTES_EQ(ReadFile(out_ + "/docs/a.txt"), text);
  EXPECT_BYTES_EQ(ReadFile(out_ + "/docs/b.bin"), noise);
  EXPECT_BYTES_EQ(ReadFile(out_ + "/docs/dd.txt"), text);
  EXPECT_EQ(ReadFile(out_ + "/empty"), "");
  EXPECT_TRUE(IsDir(out_ + "/notes"));
  EXPECT_TRUE(IsDir(out_ + "/data"));
  // The link entry becomes a plain file holding its target's text. A real link would lead ReadFile
  // to out/target.txt, which does not exist, and give "".
  EXPECT_EQ(ReadFile(out_ + "/docs/link"), "../target.txt");
  // The backslash is part of the file name and does not start a folder "a".
  EXPECT_EQ(ReadFile(out_ + "/a\\b.txt"), "backslash");
  // The later entry replaces the earlier one. Without truncation the 13 bytes of "first, longer"
  // would leave "second longer".
  EXPECT_EQ(ReadFile(out_ + "/same"), "second");
}

TEST_F(ExtractZipTest, EmptyArchiveWritesNothing) {
  EXPECT_EQ(Extract(BuildZip({})), "");
  EXPECT_EQ(ListTree(out_).size(), 0u);
}

TEST_F(ExtractZipTest, FailuresCarryTheirStageMessage) {
  std::string changed = "hello, world";
  ZipEntry crcWrong = ZipEntry::Stored("changed.txt", changed);
  // One flipped bit makes the checksum wrong while data and sizes still agree, so the failure
  // shows only after the last byte.
  crcWrong.crc ^= 1;
  ZipEntry method12 = ZipEntry::Stored("docs/two.txt", "bzip2?");
  method12.method = 12;
  ZipEntry pastEnd = ZipEntry::Stored("far.txt", "x");
  // 1 MiB, far beyond the end of this small archive.
  pastEnd.offsetOverride = 1 << 20;
  ZipEntry tooLong = ZipEntry::Stored("long.txt", NoiseBytes(20));
  // The entry stores 20 bytes but declares an uncompressed size of 10.
  tooLong.uncompressedSize = 10;

  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error;
    std::vector<std::string> tree;  // ListTree of out afterwards
  };
  const std::string readPrefix = "error al extraer el archivo " + out_ + "/";
  // Entries before the failing one stay on disk and later ones are not written. The failing file
  // itself remains only if it was created before the error: changed.txt with all 12 bytes and
  // long.txt with 0, but not docs/two.txt, far.txt or sub/inner.txt. The last case shows that
  // missing parent folders are not made.
  const Case cases[] = {
      {"checksum after the whole file",
       {ZipEntry::Stored("before.txt", "b"), crcWrong, ZipEntry::Stored("after.txt", "a")},
       readPrefix + "changed.txt: " + Checksum(),
       {"f before.txt 1", "f changed.txt 12"}},
      {"unsupported method in the middle",
       {Dir("docs/"), ZipEntry::Deflated("docs/one.txt", "one"), method12, ZipEntry::Stored("docs/three.txt", "three")},
       "error al abrir el archivo dentro del .zip: " + Unsupported(),
       {"d docs", "f docs/one.txt 3"}},
      {"local header beyond the end",
       {ZipEntry::Stored("first.txt", "1"), pastEnd},
       "error al abrir el archivo dentro del .zip: " + EndOfFile(),
       {"f first.txt 1"}},
      {"data longer than its size", {tooLong}, readPrefix + "long.txt: " + NotValid(), {"f long.txt 0"}},
      {"file without its folder",
       {ZipEntry::Stored("top.txt", "t"), ZipEntry::Stored("sub/inner.txt", "i")},
       "error al crear el archivo " + out_ + "/sub/inner.txt: open " + out_ +
           "/sub/inner.txt: no such file or directory",
       {"f top.txt 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's files, which would otherwise appear in this case's tree; Extract
    // then makes the folder anew.
    ASSERT_EQ(std::system(("rm -rf '" + out_ + "'").c_str()), 0);
    EXPECT_EQ(Extract(BuildZip(c.entries)), c.error);
    EXPECT_EQ(ListTree(out_), c.tree);
  }
}

// The central directory is checked whole before the first entry is
// written, though the entries are then read from it again one by one: a
// damaged header at its end fails the archive with nothing on disk, as when
// the whole list was read up front.
TEST_F(ExtractZipTest, DamageAtTheDirectoryEndWritesNothing) {
  const std::vector<ZipEntry> good = {Dir("docs/"), ZipEntry::Stored("docs/a.txt", "a"),
                                      ZipEntry::Deflated("b.txt", TextBytes(3000))};
  std::vector<ZipEntry> noOffsetValue = good;
  // The zip64 field holds both sizes but no offset, while the header's offset is 0xFFFFFFFF and so
  // points to a value that is not there.
  noOffsetValue.back().zip64 = true;
  noOffsetValue.back().zip64Offset = false;
  noOffsetValue.back().offsetOverride = 0xFFFFFFFF;
  // The last central header declares a name that runs past the end.
  std::string nameRunsOut = BuildZip(good);
  size_t last = nameRunsOut.rfind(std::string("PK\1\2", 4));
  ASSERT_NE(last, std::string::npos);
  // Bytes 28 and 29 of a central header are its name length, here 65535, more than the bytes left
  // in the archive.
  nameRunsOut[last + 28] = nameRunsOut[last + 29] = '\xFF';
  ZipLayout oneMore;
  // Counts four entries where the directory holds three.
  oneMore.count = good.size() + 1;

  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"last offset saturated without its zip64 value", BuildZip(noOffsetValue), NotValid()},
      {"last header cut short", nameRunsOut, UnexpectedEnd()},
      {"one entry fewer than counted", BuildZip(good, oneMore), NotValid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(("rm -rf '" + out_ + "'").c_str()), 0);
    EXPECT_EQ(Extract(c.bytes), "error al abrir el archivo .zip: " + c.error);
    // Had extraction begun, the intact first entry would show up as "d docs".
    EXPECT_EQ(ListTree(out_), std::vector<std::string>{});
  }
}

TEST_F(ExtractZipTest, ArchiveThatDoesNotOpen) {
  std::string missing = dir_.Join("missing.zip");
  // Called directly because Extract would first write an archive. The output folder does not exist
  // either, yet the error names the archive, which is opened first.
  Status status = ExtractZip(missing, out_);
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(status.GetError().Text(),
            "error al abrir el archivo .zip: open " + missing + ": no such file or directory");
  EXPECT_EQ(Extract("not a zip at all"), "error al abrir el archivo .zip: " + NotValid());
  // An empty file opens without a system error but has no end record, so it gets the same text as
  // other content that is not a ZIP.
  EXPECT_EQ(Extract(""), "error al abrir el archivo .zip: " + NotValid());
}

}  // namespace
}  // namespace extraer::testing
