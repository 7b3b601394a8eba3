// Opening archives: the end record scan, data in front of the archive, zip64
// records, the entry count, and the directory bit.
#include <fcntl.h>
#include <unistd.h>

#include "zip/zip_test_util.h"

namespace extraer::testing {
namespace {

using Entries = std::vector<ZipEntry>;

Entries TwoFiles() { return {ZipEntry::Stored("a.txt", "alpha"), ZipEntry::Deflated("b.txt", TextBytes(5000))}; }

struct OpenCase {
  const char* what;
  std::string bytes;
  std::string error;  // empty: opens
  size_t entries = 0;
};

class OpenTable : public ZipFileTest {
 protected:
  void Run(const std::vector<OpenCase>& cases) {
    for (const OpenCase& c : cases) {
      SCOPED_TRACE(c.what);
      std::string error;
      auto archive = Open(c.bytes, &error);
      if (c.error.empty()) {
        ASSERT_NE(archive, nullptr) << error;
        const std::vector<zip::Entry> listed = ListEntries(*archive);
        EXPECT_EQ(listed.size(), c.entries);
        // Every file entry of these archives reads back cleanly: offsets and
        // shift are right.
        for (const auto& e : listed) {
          if (e.isDir) continue;
          auto stream = archive->OpenEntry(e);
          ASSERT_TRUE(stream.Ok()) << stream.GetError().Text();
          Drained d = Drain(*stream.Value());
          EXPECT_EQ(d.state, ReadState::kEnd) << e.name << ": " << d.error;
          EXPECT_EQ(d.bytes.size(), e.uncompressedSize) << e.name;
        }
      } else {
        EXPECT_EQ(archive, nullptr);
        EXPECT_EQ(error, c.error);
      }
    }
  }
};

std::string WithComment(size_t commentLen, size_t trailing, std::optional<uint16_t> declared = {}) {
  ZipLayout layout;
  layout.comment = std::string(commentLen, 'c');
  layout.trailing = std::string(trailing, 't');
  layout.commentLength = declared;
  return BuildZip(TwoFiles(), layout);
}

TEST_F(OpenTable, EndRecordScan) {
  std::string plain = BuildZip(TwoFiles());
  std::string cutShort = plain.substr(0, plain.size() - 2);
  // A later fake record whose comment would run past the end hides an
  // earlier real one only if the scan stopped at it; it must go on.
  ZipLayout fake;
  std::string fakeRecord = BuildZip({});
  fakeRecord[20] = static_cast<char>(0xE8);  // comment length 1000
  fakeRecord[21] = 0x03;
  fake.comment = fakeRecord;
  // Comment length 300 with only 20 bytes after the record, nothing else.
  std::string pastEnd = BuildZip({}, Layout([&](ZipLayout& l) {
                                   l.comment = std::string(20, 'x');
                                   l.commentLength = 300;
                                 }));

  Run({
      {"plain", plain, "", 2},
      {"empty archive, 22 bytes", BuildZip({}), "", 0},
      {"comment 100", WithComment(100, 0), "", 2},
      {"comment 65535", WithComment(65535, 0), "", 2},
      {"trailing 700", WithComment(0, 700), "", 2},
      {"record exactly 66,560 bytes before the end", WithComment(65535, 1003), "", 2},
      {"record 66,561 bytes before the end", WithComment(65535, 1004), NotValid()},
      {"comment length past the end", pastEnd, NotValid()},
      {"fake record in the comment", BuildZip(TwoFiles(), fake), "", 2},
      {"empty file", "", NotValid()},
      {"21 bytes", std::string(21, '\0'), NotValid()},
      {"text file", "just some text, not an archive\n", NotValid()},
      {"end record cut by 2 bytes", cutShort, NotValid()},
      {"first 40 bytes", plain.substr(0, 40), NotValid()},
  });
  ASSERT_EQ(BuildZip({}).size(), 22u);
}

TEST_F(OpenTable, DataInFrontOfTheArchive) {
  std::string stub = "#!/bin/sh\necho stub\nexit 0\n" + NoiseBytes(1000);
  // The directory size overstated by more than there is in front of it.
  ZipLayout tooBig;
  tooBig.directorySize = 100000;
  // Junk before the end record makes the computed start 64 bytes late, but
  // the recorded offset holds a valid header, which cancels the shift.
  std::string gap64 = BuildZip(TwoFiles(), Layout([&](ZipLayout& l) { l.gapBeforeEnd = std::string(64, 'j'); }));
  Run({
      {"stub, offsets from the archive start", BuildZip(TwoFiles(), Layout([&](ZipLayout& l) { l.prefix = stub; })), "",
       2},
      {"stub, offsets adjusted", BuildZip(TwoFiles(), Layout([&](ZipLayout& l) {
                                            l.prefix = stub;
                                            l.offsetsCountPrefix = true;
                                          })),
       "", 2},
      {"gap between directory and end record", gap64, "", 2},
      {"directory size larger than the file", BuildZip(TwoFiles(), tooBig), NotValid()},
  });
}

TEST_F(OpenTable, Zip64Records) {
  Entries saturated = TwoFiles();
  for (auto& e : saturated) e.zip64 = true;
  ZipLayout z64;
  z64.zip64End = true;
  ZipLayout hugeCount = z64;
  hugeCount.count = (uint64_t{1} << 40) + 2;  // 2 modulo 65,536
  ZipLayout pastEnd = z64;
  pastEnd.locatorTarget = 1 << 30;
  ZipLayout atLocal = z64;
  atLocal.locatorTarget = 0;  // a local header, not a zip64 record
  ZipLayout nearEnd = z64;
  std::string probe = BuildZip(saturated, z64);
  nearEnd.locatorTarget = probe.size() - 50;  // record would run past the end
  // A saturated offset whose zip64 value is missing: the header is not valid.
  Entries noOffsetValue = TwoFiles();
  noOffsetValue[1].zip64 = true;
  noOffsetValue[1].zip64Offset = false;
  noOffsetValue[1].offsetOverride = 0xFFFFFFFF;

  Run({
      {"zip64 end record, every field saturated", probe, "", 2},
      {"zip64 record, classic central headers", BuildZip(TwoFiles(), z64), "", 2},
      {"zip64 record behind a stub",
       [&] {
         ZipLayout l = z64;
         l.prefix = NoiseBytes(512);
         l.offsetsCountPrefix = true;
         return BuildZip(saturated, l);
       }(),
       "", 2},
      {"count 2^40+2", BuildZip(saturated, hugeCount), "", 2},
      {"locator beyond the end", BuildZip(saturated, pastEnd), EndOfFile()},
      {"record cut by the end of the file", BuildZip(saturated, nearEnd), EndOfFile()},
      {"locator at a local header", BuildZip(saturated, atLocal), NotValid()},
      {"saturated offset without zip64 value", BuildZip(noOffsetValue), NotValid()},
  });

  auto archive = Open(probe);
  ASSERT_NE(archive, nullptr);
  const std::vector<zip::Entry> listed = ListEntries(*archive);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].uncompressedSize, 5000u);
  EXPECT_EQ(listed[1].localHeaderOffset, 30 + 5 + 5);
}

TEST_F(OpenTable, EntryCount) {
  Entries many;
  for (int i = 0; i < 65537; ++i) many.push_back(ZipEntry::Stored("n", std::to_string(i)));
  std::string cut = BuildZip(TwoFiles());
  // The second central header declares a name that runs past the end.
  size_t second = cut.find(std::string("PK\1\2", 4), cut.find(std::string("PK\1\2", 4)) + 4);
  ASSERT_NE(second, std::string::npos);
  std::string nameRunsOut = cut.substr(0, second + 28) + "\xFF\xFF" + cut.substr(second + 30);

  Run({
      {"65,537 entries counted as 1", BuildZip(many), "", 65537},
      {"count too low", BuildZip(TwoFiles(), Layout([&](ZipLayout& l) { l.count = 1; })), NotValid()},
      {"count too high", BuildZip(TwoFiles(), Layout([&](ZipLayout& l) { l.count = 3; })), NotValid()},
      {"count 65,538 for 2", BuildZip(TwoFiles(), Layout([&](ZipLayout& l) { l.count = 65538; })), "", 2},
      {"header cut short", nameRunsOut, UnexpectedEnd()},
  });
}

// Entries are read from the file again after Open checked them: a file
// rewritten in between fails the walk with the texts Open would have given,
// and a longer name than Open saw is refused rather than let grow the one
// name buffer.
TEST_F(ZipFileTest, DirectoryChangedAfterOpenFailsTheWalk) {
  const std::string original = BuildZip(TwoFiles());
  // The first central header's name made 60 bytes long, running into what
  // follows: still a whole header, at the same place.
  std::string longerName = original;
  const size_t first = longerName.find(std::string("PK\1\2", 4));
  ASSERT_NE(first, std::string::npos);
  longerName[first + 28] = 60;
  longerName[first + 29] = 0;
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"file emptied", "", UnexpectedEnd()},
      {"directory overwritten", std::string(original.size(), 'z'), NotValid()},
      {"longer first name", longerName, NotValid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto archive = Open(original);
    ASSERT_NE(archive, nullptr);
    WriteFile(dir_.Join("a.zip"), c.bytes);
    auto next = archive->NextEntry();
    ASSERT_FALSE(next.Ok());
    EXPECT_EQ(next.GetError().Text(), c.error);
  }
}

// A sparse file of 64 GiB whose zip64 record claims 2^40+1 entries in a
// directory that fills the file. Reserving what the file size could hold
// asked for some 100 GiB up front and aborted the process; only real headers
// take memory now, and the zeros where the directory should be are no header.
TEST_F(ZipFileTest, HugeSparseFileReservesNoMemoryAhead) {
  constexpr uint64_t kFileSize = uint64_t{64} << 30;
  constexpr uint64_t kRecordAt = kFileSize - 56 - 20 - 22;
  auto le = [](uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  std::string tail = le(0x06064b50, 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
                     le((uint64_t{1} << 40) + 1, 8) + le((uint64_t{1} << 40) + 1, 8)  // entries on this disk, in all
                     + le(kRecordAt, 8) + le(0, 8);                                   // directory size, offset
  tail += le(0x07064b50, 4) + le(0, 4) + le(kRecordAt, 8) + le(1, 4);                 // locator
  tail +=
      le(0x06054b50, 4) + le(0, 4) + le(0xFFFF, 2) + le(0xFFFF, 2) + le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(0, 2);
  const std::string path = Write("");
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  if (::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kRecordAt)) != static_cast<ssize_t>(tail.size())) {
    ::close(fd);
    GTEST_SKIP() << "no sparse file of 64 GiB here";
  }
  ::close(fd);
  auto opened = zip::Archive::Open(path);
  ASSERT_FALSE(opened.Ok());
  EXPECT_EQ(opened.GetError().Text(), NotValid());
}

TEST_F(ZipFileTest, EntryListKeepsOrderNamesAndFields) {
  Entries entries = {ZipEntry::Stored("b.txt", "2"), ZipEntry::Stored("a\\b.txt", "1"),
                     ZipEntry::Stored(std::string("x\xFF\x00y", 4), ""), ZipEntry::Stored("", "empty name"),
                     ZipEntry::Stored("b.txt", "again")};
  entries[0].flags = 0x0800;
  auto archive = Open(BuildZip(entries));
  ASSERT_NE(archive, nullptr);
  const auto& got = ListEntries(*archive);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].name, "b.txt");
  EXPECT_EQ(got[1].name, "a\\b.txt");
  EXPECT_EQ(got[2].name, std::string("x\xFF\x00y", 4));
  EXPECT_EQ(got[3].name, "");
  EXPECT_EQ(got[4].name, "b.txt");
  EXPECT_EQ(got[0].flags, 0x0800);
  EXPECT_EQ(got[4].crc32, CrcOf("again"));
}

TEST_F(ZipFileTest, DirectoryBit) {
  struct Case {
    const char* name;
    uint8_t host;
    uint32_t attrs;
    bool isDir;
  };
  const uint32_t unixDir = 0040755u << 16, unixFile = 0100644u << 16, unixLink = 0120777u << 16,
                 unixFifo = 0010644u << 16;
  const Case cases[] = {
      {"trailing/", 10, 0, true},
      {"trailing/", 6, 0, true},
      {"trailing/", 3, unixFile, true},
      {"unixdir", 3, unixDir, true},
      {"osxdir", 19, unixDir, true},
      {"dosdir", 0, 0x10, true},
      {"ntfsdir", 11, 0x10, true},
      {"vfatdir", 14, 0x10, true},
      {"ntfs-host10", 10, 0x10, false},
      {"host6", 6, 0x10, false},
      {"unix-low-0x10", 3, unixFile | 0x10, false},
      {"dos-with-unix-dir-mode", 0, unixDir, false},
      {"link", 3, unixLink, false},
      {"fifo", 3, unixFifo, false},
      {"plain", 0, 0x20, false},
      {"no-type-bits", 3, 0644u << 16, false},
  };
  Entries entries;
  for (const Case& c : cases) {
    ZipEntry e = ZipEntry::Stored(c.name, "");
    e.versionMadeBy = static_cast<uint16_t>(c.host << 8 | 30);
    e.externalAttrs = c.attrs;
    entries.push_back(e);
  }
  auto archive = Open(BuildZip(entries));
  ASSERT_NE(archive, nullptr);
  const std::vector<zip::Entry> listed = ListEntries(*archive);
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].name) + " host " + std::to_string(cases[i].host));
    EXPECT_EQ(listed[i].isDir, cases[i].isDir);
  }
}

TEST_F(ZipFileTest, SystemErrorsNameThePath) {
  std::string missing = dir_.Join("missing.zip");
  auto opened = zip::Archive::Open(missing);
  ASSERT_FALSE(opened.Ok());
  EXPECT_EQ(opened.GetError().Text(), "open " + missing + ": no such file or directory");

  // A folder opens but cannot be read.
  auto folder = zip::Archive::Open(dir_.Path());
  ASSERT_FALSE(folder.Ok());
  EXPECT_EQ(folder.GetError().Text(), "read " + dir_.Path() + ": is a directory");

  if (::geteuid() != 0) {
    std::string locked = Write(BuildZip(TwoFiles()), "locked.zip");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    auto denied = zip::Archive::Open(locked);
    ASSERT_FALSE(denied.Ok());
    EXPECT_EQ(denied.GetError().Text(), "open " + locked + ": permission denied");
  }
}

}  // namespace
}  // namespace extraer::testing
