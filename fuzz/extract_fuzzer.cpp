// The whole extraction on arbitrary archive bytes: the real ExtractRar or
// ExtractZip with the real WriteEntry, into a fresh output folder on disk.
// This is where names meet the file system (the directory walk, long and deep
// names, names that try to leave), which the reader harnesses never reach.
//
// Layout, made once in a temporary folder (on tmpfs where /dev/shm is there):
//
//   root/sentinel   root/s1/sentinel   root/s1/s2/sentinel   root/s1/s2/out/
//
// The output folder is "out", relative, as a setting usually is: s1/s2 is the
// working folder while an input runs (and only then, so that libFuzzer's own
// relative paths keep their meaning). After every input the three folders
// above it must hold exactly their sentinel file (unchanged) and the next
// folder down: a write outside the output folder through "..", "../.." or
// "../../.." shows there, and the harness aborts.
//
// Work budget: every input is held to what it reads and writes. The bytes
// the decoders produce and the bytes run through filters may exceed the
// bytes delivered to the output only by a fixed allowance plus a fixed
// amount per input byte, and key derivations to a fixed allowance plus a
// fixed amount per input byte (the program's allowance is lowered here to
// fit within that, each input being a run of its own); more is a finding
// (the harness aborts), as a crash is.
// Memory is bounded by libFuzzer's -rss_limit_mb (fuzz/run.sh).
//
// Input: byte 0 is control (bit 0: ZIP, else RAR; bit 1: the output folder
// does not exist beforehand, so only a directory entry can make it); the
// rest is the archive, read from a memfd through its /proc path.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "common/work_meter.h"
#include "extract/extract.h"
#include "fuzz/fuzz_util.h"
#include "rar/crypto/key_cache.h"

namespace {

constexpr char kSentinel[] = "sentinel";
constexpr char kSentinelText[] = "must stay as it is";
// Work beyond the delivered bytes an input may cause: a decoder runs ahead
// of its output by at most its window batch, and a failed entry leaves the
// rest of a batch unread; a filter chain may run a few times over a block.
constexpr uint64_t kWorkAllowance = uint64_t{16} << 20;
constexpr uint64_t kWorkPerInputByte = 256;
constexpr uint64_t kFilterFactor = 8;
// Key-derivation work an input may cause: a fixed allowance plus an amount
// per input byte. The program's allowance is lowered from its default
// (seconds of work) to keep executions fast, and so that what it allows an
// archive of any size, with the run's share full, stays within this: an
// allowance per archive that ignored its size would not.
constexpr uint64_t kDerivationAllowance = uint64_t{1} << 19;
constexpr uint64_t kDerivationPerInputByte = 64;
constexpr extraer::rar::detail::DerivationAllowance kProgramAllowance = {uint64_t{1} << 16, 64, uint64_t{1} << 18};
static_assert(kProgramAllowance.perArchive + kProgramAllowance.perRun <= kDerivationAllowance &&
              kProgramAllowance.perByteRead <= kDerivationPerInputByte);

// Each output file is cut at this size (the write then fails with "file too
// large"), so a small archive that expands a lot cannot fill the disk.
constexpr rlim_t kMaxOutputFile = 8 << 20;

std::string root;
int workFd = -1;  // root/s1/s2

// A finding of the harness's own: libFuzzer reports an abort only as a
// "deadly signal", so the reason goes to the log first.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "harness: %s\n", what);
  std::abort();
}

void WriteSentinel(const std::string& dir) {
  FILE* f = std::fopen((dir + "/" + kSentinel).c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fputs(kSentinelText, f);
  std::fclose(f);
}

bool SentinelIntact(const std::string& dir) {
  FILE* f = std::fopen((dir + "/" + kSentinel).c_str(), "rb");
  if (f == nullptr) return false;
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return std::string(buf, n) == kSentinelText;
}

// The names in dir, "." and ".." left out.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) std::abort();
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Removes a tree bottom up without following links. Run from the working
// folder on "out": its paths then stay below PATH_MAX however deep the tree.
bool RemoveTree(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return true;
  return nftw(path, RemoveOne, 64, FTW_DEPTH | FTW_PHYS) == 0;
}

void RemoveRoot() {
  if (root.empty() || fchdir(workFd) != 0) return;
  // The output tree first, by its short relative paths; then the rest.
  if (RemoveTree("out") && chdir("/") == 0) (void)RemoveTree(root.c_str());
}

// Runs in the working folder and comes back to where it was.
class InWorkFolder {
 public:
  InWorkFolder() : saved_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (saved_ < 0 || fchdir(workFd) != 0) std::abort();
  }
  ~InWorkFolder() {
    if (fchdir(saved_) != 0) std::abort();
    close(saved_);
  }

 private:
  int saved_;
};

void Setup() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string templ = base + "/extraer_extract_fuzz_XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  root = templ;
  if (mkdir((root + "/s1").c_str(), 0755) != 0 || mkdir((root + "/s1/s2").c_str(), 0755) != 0) std::abort();
  for (const char* dir : {"", "/s1", "/s1/s2"}) WriteSentinel(root + dir);
  workFd = open((root + "/s1/s2").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (workFd < 0) std::abort();
  std::atexit(RemoveRoot);
  // The limit turns a larger write into EFBIG instead of the signal.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = {kMaxOutputFile, kMaxOutputFile};
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) std::abort();
}

void CheckNothingOutside() {
  const std::string levels[] = {root, root + "/s1", root + "/s1/s2"};
  const char* below[] = {"s1", "s2", "out"};
  for (int i = 0; i < 3; ++i) {
    // The output folder may be missing when the archive never made it.
    std::set<std::string> expected = {kSentinel, below[i]};
    std::set<std::string> found = Names(levels[i]);
    if (i == 2) found.insert("out");
    if (found != expected || !SentinelIntact(levels[i])) {
      std::fprintf(stderr, "write outside the output folder, in %s\n", levels[i].c_str());
      std::abort();
    }
  }
  struct stat st;
  if (lstat("out", &st) == 0 && !S_ISDIR(st.st_mode)) {
    // A file entry with an empty name makes "out" itself: inside by design.
    if (!S_ISREG(st.st_mode)) Fail("the output folder was replaced by a special file");
  }
}

void CheckWorkBudget(size_t inputSize) {
  const extraer::work::Counts& c = extraer::work::counts;
  const uint64_t allowance = kWorkAllowance + kWorkPerInputByte * inputSize;
  const bool decodedOver = c.decoded > c.delivered + allowance;
  const bool filteredOver = c.filtered > kFilterFactor * c.delivered + allowance;
  const bool derivedOver = c.kdfWork > kDerivationAllowance + kDerivationPerInputByte * inputSize;
  if (decodedOver || filteredOver || derivedOver) {
    std::fprintf(
        stderr,
        "work over budget: %zu input bytes, %llu delivered, %llu decoded, %llu filtered, %llu key-derivation work\n",
        inputSize, static_cast<unsigned long long>(c.delivered), static_cast<unsigned long long>(c.decoded),
        static_cast<unsigned long long>(c.filtered), static_cast<unsigned long long>(c.kdfWork));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (root.empty()) Setup();
  const bool zip = data[0] & 1;
  const bool outMissing = data[0] & 2;

  const std::string archive = extraer::fuzz::MemFileWith(data + 1, size - 1);

  InWorkFolder inWork;
  if (!RemoveTree("out")) Fail("the last output tree could not be removed");
  if (!outMissing && mkdir("out", 0755) != 0) std::abort();
  extraer::work::counts = {};
  // Each input is a run of its own: the run's share of derivations is full.
  extraer::rar::detail::SetDerivationAllowanceForTesting(kProgramAllowance);
  extraer::Status s = zip ? extraer::ExtractZip(archive, "out") : extraer::ExtractRar(archive, "out");
  if (!s.Ok() && s.GetError().Text().empty()) Fail("a failure without a text");
  CheckNothingOutside();
  CheckWorkBudget(size);
  return 0;
}
