// Runs a program as its own child and reports that child's peak resident set:
//   peak_rss FD PROGRAM [ARGS...]
// writes the peak in KiB, in decimal, to the open descriptor FD and exits
// with the child's status (128 + the signal when it was killed). A process
// forked from a large one counts the parent's pages as its own until it
// execs, so the tests measure through this small program instead.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int reportFd = std::atoi(argv[1]);
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    close(reportFd);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  close(STDERR_FILENO);  // only the child writes to the reader of its log
  int status = 0;
  struct rusage usage = {};
  if (wait4(pid, &status, 0, &usage) != pid) return 127;
  const std::string peak = std::to_string(usage.ru_maxrss);
  if (write(reportFd, peak.data(), peak.size()) < 0) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
