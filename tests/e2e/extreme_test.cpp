// Extreme shapes end to end on the binary: the deepest directory, the longest
// name, names at the system's path limit, 100,000 entries, a 1 MB .env line
// and a .env file of 100,000 names, RAR 1.5-4.x streams that ask the decoder
// for far more work than they write, encrypted archives that name a salt per
// header, terabyte data areas passed over, and a ZIP central directory of
// 2 GiB of names. Each row has its outcome and a bound on time, CPU time and
// memory: before, the deep directory crashed the batch after 4 s at 1 GB, the
// .env of many names took half a minute, the RAR 1.5-4.x shapes took 5 to 30 s
// each, the salts kept the key derivation busy for hours, a sparse terabyte
// data area was read through for hours, and the names ended the process for
// want of memory.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/aes_cbc.h"
#include "support/hostile_archives.h"
#include "support/rar4_stream_writer.h"
#include "support/rar5_stream_writer.h"
#include "support/rar_writer.h"
#include "support/same_bytes.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace extraer {
namespace {

using namespace extraer::testing;
using Lines = std::vector<std::string>;

const char kSummary[] = "- Todos los archivos .rar y .zip han sido procesados correctamente.";

enum class Kind { kRar5, kZip };

struct Item {
  std::string name;
  bool isDir = false;
  std::string data;
};

std::string Build(Kind kind, const std::vector<Item>& items) {
  if (kind == Kind::kZip) {
    std::vector<ZipEntry> entries;
    entries.reserve(items.size());
    for (const Item& i : items) {
      entries.push_back(ZipEntry::Stored(i.name, i.data));
      if (i.isDir) entries.back().externalAttrs = 0x10;  // MS-DOS directory attribute
    }
    return BuildZip(entries);
  }
  std::string out = Rar5Marker() + Rar5Main();
  Rar5FileOptions dir;
  dir.dir = true;
  dir.fileFlags = 0;
  for (const Item& i : items) out += i.isDir ? Rar5File(i.name, "", dir) : Rar5File(i.name, i.data);
  return out + Rar5End();
}

std::string Repeat(const std::string& part, size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

// The folders of a relative path of exactly `length` bytes below out/ (the
// output path "out/" + dirs + "/" + file is then `length` bytes long), made
// of elements within NAME_MAX.
struct PathOfLength {
  std::string dirs;  // below out/, no trailing "/"
  std::string file;
};
PathOfLength MakePathOfLength(size_t length) {
  PathOfLength p;
  const std::string element(250, 'd');
  p.dirs = element;
  // "out/" + dirs + "/" + file, the file name within NAME_MAX.
  while (length - 4 - p.dirs.size() - 1 > NAME_MAX) p.dirs += "/" + element;
  p.file = std::string(length - 4 - p.dirs.size() - 1, 'f');
  return p;
}

// The first prefix of a cleaned path that the system refuses: the shortest
// one of PATH_MAX bytes or more that ends at an element's end.
std::string FirstTooLong(const std::string& path) {
  size_t end = path.find('/', PATH_MAX);
  return path.substr(0, end == std::string::npos ? path.size() : end);
}

bool IsDirBelow(const std::string& base, const std::string& rel) {
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstatat(fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return ok;
}

std::string ReadBelow(const std::string& base, const std::string& rel) {
  int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY);
  int fd = dir < 0 ? -1 : ::openat(dir, rel.c_str(), O_RDONLY);
  std::string out;
  char buf[256];
  ssize_t n;
  while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (fd >= 0) ::close(fd);
  if (dir >= 0) ::close(dir);
  return out;
}

size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  }
  closedir(d);
  return n;
}

struct Case {
  std::string label;
  std::string env;                                               // .env besides the settings
  std::vector<std::pair<std::string, std::string>> archives;     // name in in/, bytes
  Lines lines;                                                   // the log, after the prefix
  std::function<void(const std::string& work)> check = nullptr;  // what is on disk
  double maxSeconds = 5;
  long maxRssMb = 48;        // for a plain build; kSanitizerFactor times that under the sanitizers
  double maxCpuSeconds = 0;  // user + system time; 0: maxSeconds
  // Archives too large to hold in memory, written into in/ by the case.
  std::function<void(const std::string& in)> write = nullptr;
  // RLIMIT_AS for the run, as a service unit may set it (not under the
  // sanitizers, whose shadow memory needs far more address space).
  uint64_t addressSpace = 0;
  // .env after the settings (which the case may then define again).
  std::string envAfter = "";
  // Process environment ahead of the usual one ("{work}" stands for the
  // run's folder), so that it wins over it.
  std::vector<std::string> processEnv = {};
  // RLIMIT_FSIZE for the run, as ulimit -f or LimitFSIZE= sets it.
  uint64_t fileSize = 0;
  // Each expected line need only begin the logged one (an outcome that
  // differs with the limit the run meets).
  bool linePrefixes = false;
};

// What a case runs under, ahead of the usual environment.
std::vector<std::string> RunEnvironment(const Case& c, const std::string& work) {
  std::vector<std::string> env;
  for (std::string e : c.processEnv) {
    const size_t at = e.find("{work}");
    if (at != std::string::npos) e.replace(at, 6, work);
    env.push_back(e);
  }
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("TZ=UTC");
  return env;
}

#ifdef EXTRAER_SANITIZED
constexpr long kSanitizerFactor = 8;
// Time bounds too: the sanitizers slow the program down, and their test run
// shares the machine with another.
constexpr double kSanitizerTimeFactor = 3;
#else
constexpr long kSanitizerFactor = 1;
constexpr double kSanitizerTimeFactor = 1;
#endif

class ExtremeTest : public ::testing::Test {
 protected:
  RunResult Run(const Case& c) {
    const std::string work = dir_.Join(std::to_string(runs_++));
    EXPECT_EQ(mkdir(work.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((work + "/in").c_str(), 0755), 0);
    EXPECT_EQ(mkdir((work + "/out").c_str(), 0755), 0);
    WriteFile(work + "/.env", c.env + "\nRAR_FOLDER=in\nOUTPUT_DIR=out\n" + c.envAfter);
    for (const auto& [name, bytes] : c.archives) WriteFile(work + "/in/" + name, bytes);
    if (c.write) c.write(work + "/in");
    const uint64_t addressSpace = kSanitizerFactor == 1 ? c.addressSpace : 0;
    RunResult r = RunBinary(work, RunEnvironment(c, work), /*measureMemory=*/true, addressSpace, c.fileSize);
    if (c.check) c.check(work);
    return r;
  }
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      RunResult r = Run(c);
      EXPECT_EQ(r.status, c.lines.back() == kSummary ? 0 : 1);
      if (c.linePrefixes) {
        ASSERT_EQ(r.lines.size(), c.lines.size()) << r.rawStderr;
        for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(r.lines[i].substr(0, c.lines[i].size()), c.lines[i]);
      } else {
        EXPECT_EQ(r.lines, c.lines);
      }
      EXPECT_LT(r.seconds, c.maxSeconds * kSanitizerTimeFactor);
      EXPECT_LT(r.cpuSeconds, (c.maxCpuSeconds > 0 ? c.maxCpuSeconds : c.maxSeconds) * kSanitizerTimeFactor);
      EXPECT_GT(r.maxRssKb, 0);
      EXPECT_LT(r.maxRssKb, c.maxRssMb * 1024 * kSanitizerFactor);
      std::printf("%-36s %6.2f s %6.2f s CPU %7ld KB\n", c.label.c_str(), r.seconds, r.cpuSeconds, r.maxRssKb);
    }
  }
  TempDir dir_;
  int runs_ = 0;
};

std::vector<Case> ArchiveCases(Kind kind) {
  const std::string ext = kind == Kind::kZip ? "zip" : "rar";
  const std::string archive = "in/a." + ext;
  const std::string ok = "Archivo ." + ext + " extraído correctamente: " + archive;
  const std::string start = "Extrayendo archivo ." + ext + ": " + archive;
  const std::string failed = "Error al extraer " + archive + ": ";
  std::vector<Case> cases;

  // The deepest directory the name field holds: 32,767 levels in a ZIP
  // (65,534 bytes), a million in a RAR 5.0 header (2 MB). Every directory up
  // to the path limit is made; the walk stops at the first prefix past it.
  {
    const std::string name = Repeat("a/", kind == Kind::kZip ? 32767 : 1000000);
    const std::string full = "out/" + name.substr(0, name.size() - 1);
    const std::string blocked = FirstTooLong(full);
    const std::string deepest = full.substr(4, full.rfind('/', PATH_MAX - 1) - 4);
    cases.push_back(
        {"deepest directory",
         "",
         {{"a." + ext, Build(kind, {{name, true, ""}})}},
         {start, failed + "error al crear el directorio " + full + ": mkdir " + blocked + ": file name too long",
          kSummary},
         [deepest](const std::string& work) { EXPECT_TRUE(IsDirBelow(work + "/out", deepest)); },
         /*maxSeconds=*/5,
         /*maxRssMb=*/96});
  }
  // The longest single name: the system refuses it at the open.
  {
    const std::string name(kind == Kind::kZip ? 65535 : 2000000, 'n');
    cases.push_back(
        {"longest name",
         "",
         {{"a." + ext, Build(kind, {{name, false, "x"}})}},
         {start, failed + "error al crear el archivo out/" + name + ": open out/" + name + ": file name too long",
          kSummary}});
  }
  // An output path of PATH_MAX - 1 bytes (PATH_MAX with its zero byte) is
  // written; one byte more is refused by the system.
  for (size_t length : {size_t{PATH_MAX - 1}, size_t{PATH_MAX}}) {
    const PathOfLength p = MakePathOfLength(length);
    const std::string path = "out/" + p.dirs + "/" + p.file;
    EXPECT_EQ(path.size(), length);
    const bool fits = length < PATH_MAX;
    const std::string rel = p.dirs + "/" + p.file;
    cases.push_back(
        {fits ? "name at PATH_MAX" : "name one byte past PATH_MAX",
         "",
         {{"a." + ext, Build(kind, {{p.dirs, true, ""}, {rel, false, "limit"}})}},
         {start, fits ? ok : failed + "error al crear el archivo " + path + ": open " + path + ": file name too long",
          kSummary},
         [fits, rel](const std::string& work) { EXPECT_EQ(ReadBelow(work + "/out", rel), fits ? "limit" : ""); }});
  }
  // 100,000 entries in one folder.
  {
    std::vector<Item> items = {{"d", true, ""}};
    items.reserve(100001);
    for (int i = 0; i < 100000; ++i) items.push_back({std::string("d/").append(std::to_string(i)), false, ""});
    cases.push_back({"100,000 entries",
                     "",
                     {{"a." + ext, Build(kind, items)}},
                     {start, ok, kSummary},
                     [](const std::string& work) { EXPECT_EQ(CountEntries(work + "/out/d"), 100000u); },
                     /*maxSeconds=*/15});
  }
  return cases;
}

// A file of head, then a hole of holeSize bytes (no disk blocks; reads as
// zeros), then tail.
void WriteSparse(const std::string& path, const std::string& head, uint64_t holeSize, const std::string& tail) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + holeSize)),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

// Data areas of terabytes that only a skip passes over: a directory's (its
// data is never read) and a service block's, in both RAR generations. Where
// the area lies in the file (a hole), the entry after it is extracted;
// where it runs past the end, the archive fails at once as a read would.
std::vector<Case> SkipCases() {
  const uint64_t kHole = uint64_t{8} << 40;  // 8 TiB: within every usual file system's file size
  const uint64_t kPastEnd = uint64_t{16} << 40;
  const std::string start = "Extrayendo archivo .rar: in/a.rar";
  const std::string ok = "Archivo .rar extraído correctamente: in/a.rar";
  const std::string cutShort = "Error al extraer in/a.rar: error al leer el archivo .rar: rar: unexpected end of input";
  const auto afterIs = [](const char* content) {
    return [content](const std::string& work) { EXPECT_EQ(ReadBelow(work + "/out", "after.txt"), content); };
  };
  struct Shape {
    std::string label;
    std::function<std::string(uint64_t dataSize)> head;  // up to the declared data area
    std::string tail;                                    // after it
  };
  const auto rar4 = [](bool service) {
    return [service](uint64_t dataSize) {
      Rar4FileOptions o;
      o.extraFlags = 0x0100;  // 64-bit sizes
      o.dir = !service;
      o.blockType = service ? 0x7A : 0x74;
      o.packSize = dataSize;
      o.unpSize = service ? dataSize : 0;
      return Rar4Marker() + Rar4Main() + Rar4File(service ? "CMT" : "big", "", o);
    };
  };
  const auto rar5 = [](bool service) {
    return [service](uint64_t dataSize) {
      Rar5FileOptions o;
      o.dir = !service;
      o.fileFlags = 0;
      o.headerType = service ? 3 : 2;
      o.dataSize = dataSize;
      return Rar5Marker() + Rar5Main() + Rar5File(service ? "CMT" : "big", "", o);
    };
  };
  const std::vector<Shape> shapes = {
      {"RAR 4 directory", rar4(false), Rar4File("after.txt", "after") + Rar4End()},
      {"RAR 4 service block", rar4(true), Rar4File("after.txt", "after") + Rar4End()},
      {"RAR 5.0 directory", rar5(false), Rar5File("after.txt", "after") + Rar5End()},
      {"RAR 5.0 service header", rar5(true), Rar5File("after.txt", "after") + Rar5End()},
  };
  std::vector<Case> cases;
  for (const Shape& s : shapes) {
    Case present{s.label + " with an 8 TiB data area", "", {}, {start, ok, kSummary}, afterIs("after")};
    present.write = [head = s.head(kHole), tail = s.tail, kHole](const std::string& in) {
      WriteSparse(in + "/a.rar", head, kHole, tail);
    };
    cases.push_back(std::move(present));
    cases.push_back({s.label + " with a 16 TiB data area past the end",
                     "",
                     {{"a.rar", s.head(kPastEnd) + s.tail}},
                     {start, cutShort, kSummary},
                     afterIs("")});
  }
  return cases;
}

// A ZIP central directory of count headers with 65,535-byte names, each a
// short prefix and then zeros left as a hole: 2.14 GiB apparent for 35,000,
// one block per header on disk. The first entry is a small file; the second
// name, holding zero bytes, is refused by the system.
void WriteLongNames(const std::string& path, uint32_t count) {
  const std::string first = BuildZip({ZipEntry::Stored("first.txt", "x")});
  const size_t localLen = 30 + 9 + 1, centralLen = 46 + 9, endLen = 22;
  ASSERT_EQ(first.size(), localLen + centralLen + endLen);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  std::string head = first.substr(0, localLen + centralLen);
  EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  uint64_t pos = head.size();
  std::string central = first.substr(localLen, 46);
  central[28] = central[29] = '\xFF';  // name length 65,535
  for (uint32_t i = 1; i < count; ++i) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "n%05u", i);
    const std::string written = central + prefix;
    EXPECT_EQ(::pwrite(fd, written.data(), written.size(), static_cast<off_t>(pos)),
              static_cast<ssize_t>(written.size()));
    pos += 46 + 65535;
  }
  std::string end = first.substr(localLen + centralLen);
  const uint64_t dirSize = pos - localLen;
  for (int k = 0; k < 2; ++k) {  // entries on this disk, entries in all
    end[8 + 2 * k] = static_cast<char>(count & 0xFF);
    end[9 + 2 * k] = static_cast<char>(count >> 8);
  }
  for (int k = 0; k < 4; ++k) end[12 + k] = static_cast<char>(dirSize >> (8 * k));
  EXPECT_EQ(::pwrite(fd, end.data(), end.size(), static_cast<off_t>(pos)), static_cast<ssize_t>(end.size()));
  ::close(fd);
}

std::vector<Case> NameCases() {
  std::string refused = "out/n00001";
  for (int i = 6; i < 65535; ++i) refused += "\\x00";
  Case c{
      "35,000 names of 64 KiB in 2 GiB of address space",
      "",
      {},
      {"Extrayendo archivo .zip: in/a.zip",
       "Error al extraer in/a.zip: error al crear el archivo " + refused + ": open " + refused + ": invalid argument",
       kSummary},
      [](const std::string& work) { EXPECT_EQ(ReadBelow(work + "/out", "first.txt"), "x"); },
      /*maxSeconds=*/20};
  c.write = [](const std::string& in) { WriteLongNames(in + "/a.zip", 35000); };
  c.addressSpace = uint64_t{2} << 30;
  return {c};
}

// Encrypted archives read with the program's empty password. Keys are derived
// only where used and once per salt, and derivations stop at an allowance
// tied to what the run reads: each run here is one archive (or one folder),
// so its share for the whole run, about 8 s of CPU, is full when it starts.
std::vector<Case> KeyDerivationCases() {
  const std::string start = "Extrayendo archivo .rar: in/a.rar";
  const std::string ok = "Archivo .rar extraído correctamente: in/a.rar";
  auto files = [](size_t n) { return [n](const std::string& work) { EXPECT_EQ(CountEntries(work + "/out"), n); }; };
  std::vector<Case> cases;
  // Nothing uses these keys: none is derived (before: 5.8 hours).
  cases.push_back({"RAR 5.0 salts at 2^24, no data",
                   "",
                   {{"a.rar", Rar5FreshSalts(10000, "")}},
                   {start, ok, kSummary},
                   files(10000),
                   /*maxSeconds=*/10,
                   /*maxRssMb=*/48,
                   /*maxCpuSeconds=*/3});
  // Each entry's data needs its key: four derivations fit in the allowance and
  // the fifth is refused before it starts (before: 2 s for each of 100 entries).
  cases.push_back(
      {"RAR 5.0 salts at 2^24 with data",
       "",
       {{"a.rar", Rar5FreshSalts(100, std::string(16, 'd'))}},
       {start, "Error al extraer in/a.rar: error al leer el archivo .rar: rar: too many key derivations", kSummary},
       files(4),
       /*maxSeconds=*/40,
       /*maxRssMb=*/48,
       /*maxCpuSeconds=*/12});
  // A folder of 100 such archives of 374 bytes, five entries each: the run's
  // share pays for four derivations in the first, every later one fails at
  // its first entry, and the plain archive after them is extracted (before:
  // 8 s of CPU each, 14 minutes in all).
  {
    const std::string hostile = Rar5FreshSalts(5, std::string(16, 'd'));
    EXPECT_EQ(hostile.size(), 374u);
    Case c{"100 archives of RAR 5.0 salts at 2^24",
           "",
           {},
           {},
           nullptr,
           // Wall time follows the machine's load; the CPU bound is the one
           // that holds the work (the target was 30 s of CPU for the folder).
           /*maxSeconds=*/60,
           /*maxRssMb=*/48,
           /*maxCpuSeconds=*/12};
    for (int i = 0; i < 100; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "h%03d.rar", i);
      c.archives.push_back({name, hostile});
      c.lines.push_back(std::string("Extrayendo archivo .rar: in/") + name);
      c.lines.push_back(std::string("Error al extraer in/") + name +
                        ": error al leer el archivo .rar: rar: too many key derivations");
    }
    c.archives.push_back({"z.rar", Build(Kind::kRar5, {{"plain.txt", false, "plain"}})});
    c.lines.insert(c.lines.end(),
                   {"Extrayendo archivo .rar: in/z.rar", "Archivo .rar extraído correctamente: in/z.rar", kSummary});
    c.check = [](const std::string& work) {
      EXPECT_EQ(CountEntries(work + "/out"), 5u);  // e0 to e3 of the first archive, and plain.txt
      EXPECT_EQ(ReadBelow(work + "/out", "plain.txt"), "plain");
    };
    cases.push_back(std::move(c));
  }
  // Two derivations in all (before: 29 s).
  cases.push_back({"RAR 4 headers, two salts in turn",
                   "",
                   {{"a.rar", Rar4AlternatingHeaderSalts(10000)}},
                   {start, ok, kSummary},
                   files(10000),
                   /*maxSeconds=*/10,
                   /*maxRssMb=*/48,
                   /*maxCpuSeconds=*/3});
  return cases;
}

// RAR 5.0 links that store data are held to their declared size like any
// other entry (before: all 100 bytes written for 5 declared, and 3 for 5
// taken as a success).
std::vector<Case> LinkCases() {
  return {
      {"RAR 5.0 links that store more and less than they declare",
       "",
       {{"a.rar", Rar5LinksOffTheirSize()}},
       {"Extrayendo archivo .rar: in/a.rar",
        "Error al extraer in/a.rar: error al extraer el archivo out/short: rar: data shorter than its declared size",
        kSummary},
       [](const std::string& work) {
         EXPECT_EQ(ReadBelow(work + "/out", "long"), "xxxxx");
         EXPECT_EQ(ReadBelow(work + "/out", "short"), "abc");
       }}};
}

std::vector<Case> EnvCases() {
  // One small archive of each kind, so that the run goes on past the load.
  const std::vector<std::pair<std::string, std::string>> archives = {
      {"a.rar", Build(Kind::kRar5, {{"r.txt", false, "r"}})},
      {"b.zip", Build(Kind::kZip, {{"z.txt", false, "z"}})},
  };
  const Lines extracted = {"Extrayendo archivo .rar: in/a.rar", "Archivo .rar extraído correctamente: in/a.rar",
                           "Extrayendo archivo .zip: in/b.zip", "Archivo .zip extraído correctamente: in/b.zip",
                           kSummary};
  std::string names;
  for (int i = 0; i < 100000; ++i) names.append("V").append(std::to_string(i)).append("=\n");
  const std::string megabyte(1 << 20, 'v');
  return {
      {".env line of 1 MB", "BIG=" + megabyte + " # comment", archives, extracted},
      {".env of 100,000 names", names, archives, extracted},
      // The whole rest of the file is quoted in the message.
      {".env line of 1 MB with a bad name",
       "BIG" + megabyte + "-=1",
       archives,
       {"Error al cargar el archivo .env: unexpected character \"-\" in variable name near \"BIG" + megabyte +
        "-=1\\nRAR_FOLDER=in\\nOUTPUT_DIR=out\\n\""}},
  };
}

std::vector<Case> Rar4Cases() {
  const std::string start = "Extrayendo archivo .rar: in/a.rar";
  const std::string ok = "Archivo .rar extraído correctamente: in/a.rar";
  const std::string corrupt =
      "Error al extraer in/a.rar: error al extraer el archivo out/f1: rar: corrupt compressed data";
  std::vector<Case> cases;
  // Filter work beyond a few times the bytes written is corrupt data. Before:
  // 5.4 s and 5 s, every filter run over its whole block.
  cases.push_back({"200 E8 filters on each block",
                   "",
                   {{"a.rar", Rar4FilterChains(kRar4E8, 255000, 100, 200)}},
                   {start, corrupt, kSummary},
                   nullptr,
                   /*maxSeconds=*/2});
  cases.push_back({"100 audio filters on each block",
                   "",
                   {{"a.rar", Rar4FilterChains(kRar4Audio, 127500, 60, 100)}},
                   {start, corrupt, kSummary},
                   nullptr,
                   /*maxSeconds=*/2});
  // Entries that declare one byte and code far more: decoding stops at the
  // declared byte. Before: ten PPMd entries of 5 GB each took 6 s.
  {
    auto check = [](const std::string& work) {
      for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(ReadBelow(work + "/out", std::string("f").append(std::to_string(i))), "a");
    };
    cases.push_back({"PPMd entries of 1 byte coding 5 GB",
                     "",
                     {{"a.rar", Rar4PpmdPastDeclaredSize(10, 20'000'000)}},
                     {start, ok, kSummary},
                     check,
                     /*maxSeconds=*/2});
  }
  {
    // The repeat code in one bit: 2 KB per byte of packed data.
    cases.push_back({"LZ entry of 1 byte coding 2.5 GB",
                     "",
                     {{"a.rar", Rar4LzPastDeclaredSize(10'000'000)}},
                     {start, ok, kSummary},
                     [](const std::string& work) { EXPECT_EQ(ReadBelow(work + "/out", "f1"), "a"); },
                     /*maxSeconds=*/2});
  }
  // The same in solid archives: the rest of each entry's stream must reach
  // the window for the next entry, but only up to where the official
  // decoder writes the window out and stops the entry (a window past the
  // entry's start), and within an allowance of 4 MiB and 64 bytes per
  // archive byte; the next solid entry then fails. A single rest this long
  // meets the first limit.
  {
    const std::string tooFar = "Error al extraer in/a.rar: error al leer el archivo .rar: rar: corrupt compressed data";
    auto check = [](const std::string& work) { EXPECT_EQ(ReadBelow(work + "/out", "f1"), "a"); };
    cases.push_back({"solid LZ entries of 1 byte coding 2.5 GB",
                     "",
                     {{"a.rar", Rar4LzPastDeclaredSize(10'000'000, 2, true)}},
                     {start, tooFar, kSummary},
                     check,
                     /*maxSeconds=*/2});
    cases.push_back({"solid PPMd entries of 1 byte coding 5 GB",
                     "",
                     {{"a.rar", Rar4PpmdPastDeclaredSize(10, 20'000'000, true)}},
                     {start, tooFar, kSummary},
                     check,
                     /*maxSeconds=*/2});
  }
  // 50,000 PPMd blocks that restart the model, its size alternating between
  // 255 and 256 MiB, each decoding one byte. Before: 15 s (0.25 s with one
  // size), a new mapping of the model's memory for every block.
  {
    const int blocks = 50000;
    const std::string plain(blocks, 'a');
    cases.push_back({"PPMd restarts alternating in size",
                     "",
                     {{"a.rar", Rar4PpmdRestarts(blocks)}},
                     {start, ok, kSummary},
                     [plain](const std::string& work) { EXPECT_BYTES_EQ(ReadBelow(work + "/out", "f1"), plain); },
                     /*maxSeconds=*/5});
  }
  return cases;
}

std::vector<Case> Rar5PastSizeCases() {
  const std::string start = "Extrayendo archivo .rar: in/a.rar";
  const std::string ok = "Archivo .rar extraído correctamente: in/a.rar";
  const std::string tooFar =
      "Error al extraer in/a.rar: error al leer el archivo .rar: rar: compressed data runs too far past the "
      "declared size";
  auto allA = [](int entries) {
    return [entries](const std::string& work) {
      for (int i = 1; i <= entries; ++i)
        EXPECT_EQ(ReadBelow(work + "/out", std::string("f").append(std::to_string(i))), "a");
    };
  };
  std::vector<Case> cases;
  // Entries that declare one byte and code 4 MiB more under one x86 block,
  // in about 190 bytes each. In a solid archive the rest reaches the window
  // within the allowance (4 MiB and 64 bytes per packed byte): the second
  // rest outruns it, and the third entry fails. Without solid mode nothing
  // past the declared byte is decoded. Before: the solid archive of 4,000
  // entries (750 KB) took 2.2 s of CPU, each entry's block decoded and
  // filtered whole; with a 1 GiB dictionary 300 entries (56 KB) took 2.7 s
  // and left 1 GB resident.
  cases.push_back({"entries of 1 byte coding 4 MiB, solid",
                   "",
                   {{"a.rar", Rar5PastDeclaredSize(4000, true, 0)}},
                   {start, tooFar, kSummary},
                   allA(2),
                   /*maxSeconds=*/2});
  cases.push_back({"entries of 1 byte coding 4 MiB, not solid",
                   "",
                   {{"a.rar", Rar5PastDeclaredSize(500, false, 0)}},
                   {start, ok, kSummary},
                   allA(500),
                   /*maxSeconds=*/2});
  cases.push_back({"entries of 1 byte coding 4 MiB, 1 GiB dictionary",
                   "",
                   {{"a.rar", Rar5PastDeclaredSize(300, true, 13)}},
                   {start, tooFar, kSummary},
                   allA(2),
                   /*maxSeconds=*/2,
                   /*maxRssMb=*/32});
  return cases;
}

// The environment and the system as a hostile .env or service setting may
// shape them. Before: references that copied a 128 MiB value on every line
// ran for a minute; an output folder spelled with millions of "./" cost 2 s
// and 1.35 GB per entry (and past 128 MiB ended the process); a 2 MB name
// behind a 1 GiB dictionary ended the process under an address-space limit
// of 1032-1080 MiB; a file-size limit killed the run by SIGXFSZ; a TZ
// naming a FIFO held it before its first line; a libcrypto configuration
// that .env named loaded a module into the program; and C1 controls and
// bytes outside UTF-8 reached the log raw.
std::vector<Case> EnvironmentCases() {
  std::vector<Case> cases;
  const std::string small = BuildZip({ZipEntry::Stored("z.txt", "z")});
  const Lines smallOk = {"Extrayendo archivo .zip: in/z.zip", "Archivo .zip extraído correctamente: in/z.zip",
                         kSummary};
  // 27 lines double A to 128 MiB, then A=$A to 3,422 bytes: the copies stop
  // at 1 GiB in all, about 7 lines in.
  {
    std::string env = "A=x\n";
    for (int i = 0; i < 27; ++i) env += "A=$A$A\n";
    while (env.size() + 5 <= 3422) env += "A=$A\n";
    cases.push_back({".env copying 128 MiB per line",
                     env,
                     {{"z.zip", small}},
                     {"Error al cargar el archivo .env: expansions too large (more than 1024 MiB in all)"},
                     nullptr,
                     /*maxSeconds=*/30,
                     /*maxRssMb=*/400,
                     /*maxCpuSeconds=*/6});
  }
  // OUTPUT_DIR of out/ and 2^25 times "./" (64 MiB), or 128 MiB under a
  // 2 GiB address-space limit: cleaned once for the run, so the 1,000
  // entries cost what they cost with out.
  for (bool twice : {false, true}) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 1000; ++i) entries.push_back(ZipEntry::Stored("f" + std::to_string(i), "x"));
    std::string grow = "D=./\n";
    for (int i = 0; i < 25; ++i) grow += "D=$D$D\n";
    Case c{twice ? "OUTPUT_DIR of 128 MiB in 2 GiB of address space" : "OUTPUT_DIR of 64 MiB",
           "",
           {{"m.zip", BuildZip(entries)}},
           {"Extrayendo archivo .zip: in/m.zip", "Archivo .zip extraído correctamente: in/m.zip", kSummary},
           [](const std::string& work) { EXPECT_EQ(CountEntries(work + "/out"), 1000u); },
           /*maxSeconds=*/30,
           /*maxRssMb=*/twice ? 600 : 400,
           /*maxCpuSeconds=*/5};
    c.envAfter = grow + (twice ? "OUTPUT_DIR=out/$D$D\nD=\n" : "OUTPUT_DIR=out/$D\n");
    if (twice) c.addressSpace = uint64_t{2} << 30;
    cases.push_back(std::move(c));
  }
  // A 1 GiB dictionary mapped by the first entry, then a name of 2 MB of
  // "a/", under address-space limits that leave a few to some tens of MiB
  // beside the dictionary: the archive fails (short of memory, or with the
  // name the system refuses) and the run goes on to the next one.
  {
    Rar5StreamWriter w;
    w.Literals("x");
    const std::string packed = w.Finish();
    Rar5FileOptions dict;
    dict.compInfo = (3u << 7) | (uint64_t{13} << 10);  // method 3, 128 KiB << 13 = 1 GiB
    dict.unpSize = 1;
    dict.crc = CrcOf("x");
    const std::string archive =
        Rar5Marker() + Rar5Main() + Rar5File("dict", packed, dict) + Rar5File(Repeat("a/", 1000000), "y") + Rar5End();
    for (unsigned mib : {1032u, 1036u, 1040u, 1048u, 1064u, 1080u}) {
      Case c{"2 MB name after a 1 GiB dictionary in " + std::to_string(mib) + " MiB",
             "",
             {{"a.rar", archive}, {"z.zip", small}},
             {"Extrayendo archivo .rar: in/a.rar", "Error al extraer in/a.rar: ", smallOk[0], smallOk[1], kSummary},
             [](const std::string& work) { EXPECT_EQ(ReadBelow(work + "/out", "z.txt"), "z"); },
             /*maxSeconds=*/5,
             /*maxRssMb=*/64};
      c.addressSpace = uint64_t{mib} << 20;
      c.linePrefixes = true;
      cases.push_back(std::move(c));
    }
  }
  // A file-size limit of 100 KiB and an entry of 1 MB: the write fails with
  // EFBIG, the entry with it, and the next archive is extracted.
  {
    Case c{"1 MB entry past a 100 KiB file-size limit",
           "",
           {{"a.zip", BuildZip({ZipEntry::Stored("big.bin", std::string(1 << 20, 'b'))})}, {"z.zip", small}},
           {"Extrayendo archivo .zip: in/a.zip",
            "Error al extraer in/a.zip: error al extraer el archivo out/big.bin: write out/big.bin: file too large",
            smallOk[0], smallOk[1], kSummary},
           [](const std::string& work) {
             EXPECT_EQ(ReadBelow(work + "/out", "big.bin"), std::string(100 << 10, 'b'));
             EXPECT_EQ(ReadBelow(work + "/out", "z.txt"), "z");
           }};
    c.fileSize = 100 << 10;
    cases.push_back(std::move(c));
  }
  // TZ naming a FIFO that no one writes: the zone falls back to UTC.
  {
    Case c{"TZ naming a FIFO", "", {{"z.zip", small}}, smallOk};
    c.processEnv = {"TZ={work}/zone"};
    c.write = [](const std::string& in) { EXPECT_EQ(mkfifo((in + "/../zone").c_str(), 0644), 0); };
    cases.push_back(std::move(c));
  }
  // .env names a libcrypto configuration that loads a provider module, and
  // the module folders: the encrypted archive is extracted and the module's
  // constructor never runs.
  {
    const std::string probe = EXTRAER_PROVIDER_PROBE;
    const std::string folder = probe.substr(0, probe.rfind('/'));
    Case c{"libcrypto configuration naming a module",
           "",
           {{"a.rar", test::Rar5EncryptedStored("secret.txt", "hello")}},
           {"Extrayendo archivo .rar: in/a.rar", "Archivo .rar extraído correctamente: in/a.rar", kSummary},
           [](const std::string& work) {
             EXPECT_EQ(ReadBelow(work + "/out", "secret.txt"), "hello");
             EXPECT_FALSE(Exists(work + "/module-ran"));
           }};
    c.envAfter = "OPENSSL_CONF=provider.cnf\nOPENSSL_MODULES=" + folder + "\nOPENSSL_ENGINES=" + folder + "\n";
    c.write = [probe](const std::string& in) {
      WriteFile(in + "/../provider.cnf",
                "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nprobe = probe\n"
                "default = default\n[probe]\nmodule = " +
                    probe + "\nactivate = 1\n[default]\nactivate = 1\n");
    };
    cases.push_back(std::move(c));
  }
  // Names with C1 controls (CSI, NEL) and a byte outside UTF-8, in the
  // archive's name and in an entry's: every line is escaped byte by byte.
  {
    const std::string csi = "\xc2\x9b";
    const std::string nel = "\xc2\x85";
    const std::string raw = "\x9b";
    Lines lines;
    std::vector<std::pair<std::string, std::string>> archives;
    const std::pair<std::string, std::string> names[] = {
        {"c" + csi + "2J", "c\\xc2\\x9b2J"}, {"n" + nel, "n\\xc2\\x85"}, {"r" + raw, "r\\x9b"}};
    for (const auto& [name, escaped] : names) {
      archives.push_back({name + ".zip", BuildZip({ZipEntry::Stored(name + "/x", "x")})});
    }
    // Listed in byte order: c, n, r.
    for (const auto& [name, escaped] : names) {
      const std::string archive = "in/" + escaped + ".zip";
      const std::string path = "out/" + escaped + "/x";
      lines.push_back("Extrayendo archivo .zip: " + archive);
      lines.push_back("Error al extraer " + archive + ": error al crear el archivo " + path + ": open " + path +
                      ": no such file or directory");
    }
    lines.push_back(kSummary);
    cases.push_back({"C1 controls and a stray byte in names", "", archives, lines});
  }
  return cases;
}

TEST_F(ExtremeTest, ShapesAtTheLimitsEndWithinBounds) {
  std::vector<Case> cases = EnvCases();
  for (Case& c : Rar4Cases()) {
    c.label += " (RAR 1.5-4.x)";
    cases.push_back(std::move(c));
  }
  for (Case& c : Rar5PastSizeCases()) {
    c.label += " (RAR 5.0)";
    cases.push_back(std::move(c));
  }
  for (std::vector<Case> more : {SkipCases(), NameCases(), LinkCases()}) {
    for (Case& c : more) cases.push_back(std::move(c));
  }
  for (Case& c : KeyDerivationCases()) cases.push_back(std::move(c));
  for (Kind kind : {Kind::kZip, Kind::kRar5}) {
    for (Case& c : ArchiveCases(kind)) {
      c.label += kind == Kind::kZip ? " (ZIP)" : " (RAR 5.0)";
      cases.push_back(std::move(c));
    }
  }
  RunCases(cases);
}

TEST_F(ExtremeTest, EnvironmentAndSystemShapesEndWithinBounds) { RunCases(EnvironmentCases()); }

}  // namespace
}  // namespace extraer
