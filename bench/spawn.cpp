// Runs one command and reports its wall time and peak resident memory:
//   spawn FD COMMAND [ARGS...]   writes "<nanoseconds> <peak RSS KiB> <status>" to fd FD
// A child forked from the benchmark's Python process would report
// Python's memory as its own peak; forked from this small program, the
// peak is the command's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: spawn FD COMMAND [ARGS...]\n", stderr);
    return 2;
  }
  int reportFd = std::atoi(argv[1]);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(reportFd);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
    return 1;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::string report =
      std::to_string(ns.count()) + " " + std::to_string(usage.ru_maxrss) + " " + std::to_string(code) + "\n";
  if (write(reportFd, report.data(), report.size()) < 0)
    return 1;
  return 0;
}
