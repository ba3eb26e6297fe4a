// The code's own contract checks (debug_check.h) run in the test build,
// in the library under test as well, and a check that fails names itself
// and where it stands, then aborts.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "broken_contract.h"
#include "debug_check.h"
#include "held_signals.h"
#include "locked_file.h"
#include "overwrite.h"
#include "read_back.h"
#include "thread.h"

namespace {

// A check that holds for 3 alone; the line it stands on, for the message.
constexpr int checkLine = __LINE__ + 1;
void checkThree(int n) { VELM_CHECK(n == 3); }

// Runs body in a child process and expects it to abort with a standard
// error that matches pattern. Not GoogleTest's EXPECT_EXIT: that takes
// the child's standard error through a file it makes under a fixed
// /tmp, whatever TMPDIR says, and fails where /tmp is not writable; a
// pipe needs no folder.
void expectAbort(const std::function<void()>& body, const std::string& pattern) {
  int err[2];
  ASSERT_EQ(pipe(err), 0) << "pipe: " << std::strerror(errno);
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    body();
    _exit(0);
  }
  close(err[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    said.append(buf, static_cast<size_t>(n));
  }
  close(err[0]);
  // qemu-user, which runs the aarch64 suite, tells of the signal itself.
  if (size_t qemu = said.find("qemu: uncaught target signal"); qemu != std::string::npos)
    said.erase(qemu);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  const bool aborted = WIFSIGNALED(ws) && WTERMSIG(ws) == SIGABRT;
  EXPECT_TRUE(aborted) << (WIFEXITED(ws) ? "exited with " + std::to_string(WEXITSTATUS(ws))
                                         : "ended by signal " + std::to_string(WTERMSIG(ws)));
  EXPECT_TRUE(std::regex_search(said, std::regex(pattern))) << "standard error: " << said;
}

TEST(ContractCheck, FailedCheckSaysWhereAndAborts) {
  checkThree(3);  // a check that holds lets the call return
  expectAbort([] { checkThree(2); },
              "contract_test\\.cpp:" + std::to_string(checkLine) + ": check failed: n == 3\n");
}

// While the file is neither old nor new every signal is held, SIGABRT
// too; a check that fails then still ends the process at once, on the
// thread that holds them and on one of velm's threads, which take none.
TEST(ContractCheck, FailedCheckAbortsWhileSignalsAreHeld) {
  expectAbort(
      [] {
        HeldSignals held;
        checkThree(2);
      },
      "check failed: n == 3\n");
  expectAbort(
      [] {
        HeldSignals held;
        Thread thread;
        int two = 2;
        if (thread.start([](void* n) { checkThree(*static_cast<int*>(n)); }, &two))
          thread.join();
      },
      "check failed: n == 3\n");
}

TEST(ContractCheck, LibraryUnderTestChecksItsContracts) {
  expectAbort(drainPastTheFirstChange, "pipeline\\.cpp:[0-9]+: check failed: ");
}

// The file side's own order, broken as a caller could break it: an
// overwrite that writes before it is begun, or is begun twice; a
// read-back handed a stretch that leaves a gap after the one before it,
// or overlaps it. Each stops the checked build before it touches a
// file, with a line that names the broken contract by the source of the
// part that holds it and the line of its check, and says what failed.
TEST(ContractCheck, FileSideKeepsItsOrder) {
  // Two stretches of ten bytes handed to a read-back, the second at `at`.
  static constexpr auto afterTen = [](size_t at) {
    ReadBack proof;
    proof.reserve(0, 2);
    proof.add({0, 10, 0});
    proof.add({at, 10, 0});
  };
  struct Case {
    const char* broken;
    void (*calls)();
    std::string source;  // whose contract it is
  } cases[] = {
      {"a write before the overwrite is begun",
       [] {
         LockedFile none;
         Overwrite session(none, 0);
         session.write("x");
       },
       "overwrite"},
      {"an overwrite begun twice",
       [] {
         LockedFile none;
         Overwrite session(none, 0);
         session.begin();
         session.begin();
       },
       "overwrite"},
      {"a gap between stretches", [] { afterTen(11); }, "read_back"},
      {"stretches that overlap", [] { afterTen(5); }, "read_back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broken);
    expectAbort(c.calls, "^(.*/)?" + c.source + "\\.cpp:[0-9]+: check failed: [^\n]+\n$");
  }
  // In order, the read-back takes the stretches.
  ReadBack proof;
  ASSERT_TRUE(proof.reserve(0, 2));
  EXPECT_TRUE(proof.add({0, 10, 0}));
  EXPECT_TRUE(proof.add({10, 10, 0}));
  EXPECT_EQ(proof.end(), 20u);
}

}  // namespace
