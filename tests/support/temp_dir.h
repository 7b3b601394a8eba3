// Temporary folders and helpers for tests that touch the file system or run
// the built binary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace extraer::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
unsigned Mode(const std::string& path);  // permission bits

struct RunResult {
  int status = -1;                 // exit status, or -1 when killed
  std::vector<std::string> lines;  // stderr lines, without the timestamp prefix
  std::string rawStderr;
  double seconds = 0;     // wall time from start to exit
  double cpuSeconds = 0;  // user + system time of the run and its children
  long maxRssKb = 0;      // the run's peak resident set, when measured
};

// Runs the extractor binary in cwd with the given environment (nothing else
// inherited) and umask 022. measureMemory: through the small peak_rss
// program, which reports the run's own peak resident set. addressSpace: a
// limit on the run's address space in bytes (RLIMIT_AS), as a service unit
// may set; 0 for none. fileSize: a limit on the size of the files it writes
// (RLIMIT_FSIZE, as ulimit -f or LimitFSIZE= set); 0 for none.
RunResult RunBinary(const std::string& cwd, const std::vector<std::string>& env, bool measureMemory = false,
                    uint64_t addressSpace = 0, uint64_t fileSize = 0);
// The same for another build of the program.
RunResult RunProgram(const std::string& binary, const std::string& cwd, const std::vector<std::string>& env,
                     bool measureMemory = false, uint64_t addressSpace = 0, uint64_t fileSize = 0);

// "path" sorted listing of everything below root: "d name" / "f name size".
std::vector<std::string> ListTree(const std::string& root);

}  // namespace extraer::testing
