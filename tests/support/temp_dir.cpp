/*
 * Gives tests a scratch folder that goes away with its object, small file helpers, and a way to
 * run a program as a child and collect its stderr, exit status, times and peak memory. RunBinary
 * passes the configured binary to RunProgram, which forks, prepares descriptors, folder, umask and
 * limits in the child before execve, and in the parent drains the pipes before reaping. The path
 * checks and ListTree use lstat, so a symbolic link is reported as itself, not as its target.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace extraer::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/extraer_test_XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  char* made = mkdtemp(buf.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  // path_ is empty when mkdtemp failed; there is then no folder to remove.
  if (path_.empty()) return;
  // The chmod comes first because rm cannot empty a folder whose owner rights a test took away.
  std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  int rc = std::system(cmd.c_str());
  (void)rc;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as "", just like an empty one; use Exists to tell them apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns 0 when lstat fails, which is also the value for a file with no permission bits. The mask
// keeps setuid, setgid and sticky.
unsigned Mode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

RunResult RunBinary(const std::string& cwd, const std::vector<std::string>& env, bool measureMemory,
                    uint64_t addressSpace, uint64_t fileSize) {
  return RunProgram(EXTRAER_BINARY, cwd, env, measureMemory, addressSpace, fileSize);
}

RunResult RunProgram(const std::string& binary, const std::string& cwd, const std::vector<std::string>& env,
                     bool measureMemory, uint64_t addressSpace, uint64_t fileSize) {
  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  int pipefd[2];
  int peakfd[2] = {-1, -1};
  if (pipe(pipefd) != 0) return result;
  if (measureMemory && pipe(peakfd) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    close(pipefd[1]);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Leaves by _exit so that the test process's exit handlers and copied buffers do not run
    // twice. Status 127 stands for a failed setup step as well as a failed execve.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    umask(022);
    if (addressSpace > 0) {
      // Soft and hard limit are equal, so an unprivileged program cannot raise the limit again.
      const rlimit limit = {addressSpace, addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (fileSize > 0) {
      const rlimit limit = {fileSize, fileSize};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    signal(SIGXFSZ, SIG_DFL);  // as a shell starts a program, whatever the test runner does
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (measureMemory) {
      close(peakfd[0]);
      // The wrapper gets the pipe's descriptor number as text, then the program to run. The
      // descriptor survives execve because pipe() does not set close-on-exec.
      std::string fd = std::to_string(peakfd[1]);
      char* argv[] = {const_cast<char*>(EXTRAER_PEAK_RSS), fd.data(), const_cast<char*>(binary.c_str()), nullptr};
      execve(EXTRAER_PEAK_RSS, argv, envp.data());
      _exit(127);
    }
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
  // read reports the end only once all write ends are closed; the parent's own copy would keep the
  // loop below waiting forever.
  close(pipefd[1]);
  if (measureMemory) close(peakfd[1]);
  char buf[4096];
  // Drained before wait4: a child that fills the pipe blocks until someone reads, and would never
  // exit.
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) result.rawStderr.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  if (measureMemory) {
    std::string peak;
    while ((n = read(peakfd[0], buf, sizeof buf)) > 0) peak.append(buf, static_cast<size_t>(n));
    close(peakfd[0]);
    result.maxRssKb = std::atol(peak.c_str());
  }
  int status = 0;
  // The usage of a reaped child includes that of the children it reaped
  // (the binary, when it runs under peak_rss).
  struct rusage usage = {};
  wait4(pid, &status, 0, &usage);
  result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child ended by a signal gives -1, so it cannot be confused with an exit status of 0 to 255.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream ss(result.rawStderr);
  std::string line;
  while (std::getline(ss, line)) {
    // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
    result.lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return result;
}

// A folder that cannot be opened adds nothing below itself, so a missing root gives an empty list.
// Sorting works on the whole strings, which puts the "d " lines before the "f " lines. Links are
// listed as "f" and not followed.
std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& rel) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = dir + "/" + name;
      std::string r = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        out.push_back("d " + r);
        walk(full, r);
      } else {
        out.push_back("f " + r + " " + std::to_string(st.st_size));
      }
    }
    closedir(d);
  };
  walk(root, "");
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace extraer::testing
