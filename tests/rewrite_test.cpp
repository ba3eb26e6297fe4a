// The file side's promises, seen from outside through the built velm:
// what it refuses, how it rewrites in place, what a failure leaves, and
// how it behaves beside other programs, limits, faults and signals.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files.h"
#include "fixture.h"
#include "maps.h"
#include "process.h"

using namespace velm_test;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// What is not a gophermap on a file system.

TEST_F(Velm, RefusesWhatIsNotARegularFile) {
  std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // /proc/self/mem looks regular and empty but fails every read; it is
  // refused for being a kernel file before any read.
  for (std::string p : {dir.string(), fifo, std::string("/dev/zero"), std::string("/proc/self/comm"),
                        std::string("/proc/cpuinfo"), std::string("/proc/self/mem")}) {
    Result r = velm({p});
    EXPECT_EQ(r.status, 1) << p;
    EXPECT_EQ(r.out, "Unable to open file for reading: " + p);
    EXPECT_EQ(r.err, "") << p;
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(Velm, RefusesAFileUnderSys) {
  std::string p;
  for (const char* candidate :
       {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state", "/sys/devices/system/cpu/online"})
    if (fs::is_regular_file(candidate) && access(candidate, R_OK) == 0) {
      p = candidate;
      break;
    }
  if (p.empty())
    GTEST_SKIP() << "no readable regular file found under /sys";
  std::string before = contents(p);
  Result r = velm({p});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to open file for reading: " + p);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents(p), before);
}

TEST_F(Velm, FileTooBigForMemoryIsLeftAlone) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than the 256 MiB limit";
#endif
  // A sparse file of 1 GiB: nothing on disk, but too big for 256 MiB.
  std::string map = file("gophermap", "text\n");
  ASSERT_EQ(truncate(map.c_str(), off_t{1} << 30), 0);
  Result r = velm({map}, {.memory = rlim_t{256} << 20});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to read file: " + map);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fs::file_size(map), uint64_t{1} << 30);
  std::ifstream in(map, std::ios::binary);
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "text\n");
}

// ---------------------------------------------------------------------------
// The rewrite in place.

TEST_F(Velm, ConvertsInPlaceThroughLinks) {
  std::string map = file("gophermap", example);
  std::string hard = path("hard");
  std::string soft = path("soft");
  ASSERT_EQ(link(map.c_str(), hard.c_str()), 0);
  fs::create_symlink("gophermap", soft);
  ino_t ino = statOf(map).st_ino;

  Result r = velm({soft});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(fs::is_symlink(soft));
  EXPECT_EQ(fs::read_symlink(soft), "gophermap");
  EXPECT_EQ(statOf(map).st_ino, ino);
  EXPECT_EQ(statOf(map).st_nlink, 2u);
  EXPECT_EQ(contents(hard), exampleBuilt);

  r = velm({"-d", hard});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(statOf(map).st_ino, ino);
  EXPECT_EQ(statOf(hard).st_nlink, 2u);
  EXPECT_EQ(contents(map), exampleText);
}

TEST_F(Velm, RunThatChangesNothingWritesNothing) {
  std::string map = file("gophermap", example);
  ASSERT_EQ(velm({map}).status, 0);
  ASSERT_EQ(contents(map), exampleBuilt);
  struct stat built = statOf(map);

  // Long enough for a write to show in the nanosecond times.
  std::this_thread::sleep_for(20ms);
  Result r = velm({map});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(contents(map), exampleBuilt);
  struct stat again = statOf(map);
  EXPECT_TRUE(sameTime(again.st_mtim, built.st_mtim));
  EXPECT_TRUE(sameTime(again.st_ctim, built.st_ctim));

  // A real change does show, so the check above can fail.
  std::this_thread::sleep_for(20ms);
  r = velm({"-d", map});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(contents(map), exampleText);
  struct stat text = statOf(map);
  EXPECT_FALSE(sameTime(text.st_mtim, built.st_mtim));

  // Nothing to deconstruct: nothing written either.
  std::this_thread::sleep_for(20ms);
  r = velm({"-d", map});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(contents(map), exampleText);
  struct stat same = statOf(map);
  EXPECT_TRUE(sameTime(same.st_mtim, text.st_mtim));
  EXPECT_TRUE(sameTime(same.st_ctim, text.st_ctim));
}

TEST_F(Velm, WriteProtectedFileIsKept) {
  // Whether or not the conversion would change it.
  for (const std::string& before : {example, exampleBuilt}) {
    std::string map = file("gophermap", before);
    ASSERT_EQ(chmod(map.c_str(), 0444), 0);
    Result r = velm({map}, asOtherUser());
    if (!r.unsupported.empty())
      GTEST_SKIP() << r.unsupported;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to open file for writing: " + map);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents(map), before);
    fs::remove(map);
  }
}

TEST_F(Velm, SetIdBitsSurviveTheRewrite) {
  for (mode_t mode : {06755, 04644, 02775}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    std::string map = file("gophermap", example);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(map.c_str(), otherUid, otherGid), 0);
    }
    // After the chown, which clears the bits; a user outside the file's
    // group cannot set S_ISGID, so what is there now is the mode to keep.
    ASSERT_EQ(chmod(map.c_str(), mode), 0);
    mode_t before = statOf(map).st_mode;

    Result r = velm({map}, asOtherUser());
    if (!r.unsupported.empty())
      GTEST_SKIP() << r.unsupported;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(contents(map), exampleBuilt);
    EXPECT_EQ(statOf(map).st_mode, before) << std::oct << statOf(map).st_mode << " instead of " << before;
    fs::remove(map);
  }
}

// ---------------------------------------------------------------------------
// A failed write puts the original back.

TEST_F(Velm, FailedWritePutsTheOriginalBack) {
  const std::string smallText = "one\ntwo\nthree\n";
  const std::string smallBuilt = info("one") + info("two") + info("three");
  const TextMap mid = textMap(3 << 20);   // converted on one thread
  const TextMap big = textMap(9 << 20);   // converted in slices on the converter threads
  const TextMap half = textMap(1 << 20);  // a built start, then text
  const std::string partly = half.built + mid.text;
  const std::string partlyBuilt = half.built + mid.built;
  constexpr rlim_t MiB = 1 << 20;

  struct Limited {
    std::string name;
    const std::string& before;
    bool deconstruct;
    rlim_t limit;
    const std::string* after;  // null: the write fails and the file keeps its bytes
  } cases[] = {
      // Build: the file grows.
      {"build, no byte may be written", smallText, false, 0, nullptr},
      {"build, limit below the original size", smallText, false, smallText.size() - 4, nullptr},
      {"build, limit between the two sizes", smallText, false, smallText.size() + 5, nullptr},
      {"build, limit exactly the converted size", smallText, false, smallBuilt.size(), &smallBuilt},
      // Deconstruct: the file shrinks, in place, so it never writes past its converted size.
      {"-d, limit below the converted size", smallBuilt, true, smallText.size() - 4, nullptr},
      {"-d, limit between the two sizes", smallBuilt, true, smallText.size() + 5, &smallText},
      // Failures in the middle of the streamed output.
      {"build, 3 MiB, limit after the first window", mid.text, false, 3 * MiB / 2, nullptr},
      {"build, 3 MiB, limit near its end", mid.text, false, mid.text.size() - 1000, nullptr},
      {"build, 9 MiB, limit after the first window", big.text, false, 3 * MiB / 2, nullptr},
      {"build, 9 MiB, limit several slices on", big.text, false, 8 * MiB + 12345, nullptr},
      {"build after an unchanged start, limit below the original size", partly, false, partly.size() - 100,
       nullptr},
      // What the file holds up to the first change is not written again.
      {"build after an unchanged start, no limit that binds", partly, false, rlim_t{1} << 40, &partlyBuilt},
      {"-d, 9 MiB converted, limit after the first window", big.built, true, 2 * MiB + 1, nullptr},
      {"-d, 9 MiB converted, limit between the two sizes", big.built, true, big.text.size() + 1, &big.text},
  };
  for (const Limited& c : cases) {
    SCOPED_TRACE(c.name);
    std::string map = file("gophermap", c.before);
    std::vector<std::string> args = {map};
    if (c.deconstruct)
      args.insert(args.begin(), "-d");
    Result r = velm(args, {.fileSize = c.limit});
    EXPECT_EQ(r.signal, 0) << "SIGXFSZ must not end velm";
    EXPECT_EQ(r.err, "");
    std::string got = contents(map);
    if (c.after) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(got == *c.after) << describe(got, *c.after, *c.after);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "Unable to write file: " + map);
      EXPECT_TRUE(got == c.before) << describe(got, c.before, c.before);
    }
  }
}

// ---------------------------------------------------------------------------
// Runs on the same file take turns.

TEST_F(Velm, ConcurrentRunsLeaveOneFormOrTheOther) {
  const TextMap m = textMap(300 << 10);
  std::string map = path("gophermap");
  std::string alias = path("alias");
  constexpr int rounds = 20, runs = 12;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    fs::remove(map);
    fs::remove(alias);
    writeFile(map, round % 2 ? m.built : m.text);
    ASSERT_EQ(link(map.c_str(), alias.c_str()), 0);
    std::vector<Child> children;
    for (int k = 0; k < runs; ++k) {
      std::vector<std::string> args = {k % 2 ? alias : map};
      if (k % 3 == 0)
        args.insert(args.begin(), "-d");
      children.push_back(spawn(args));
    }
    for (Child& c : children) {
      Result r = finish(c);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out + r.err, "");
    }
    std::string got = contents(map);
    ASSERT_TRUE(got == m.text || got == m.built) << describe(got, m.text, m.built);
  }
}

// Whether pid waits in flock(2) for the file ino, as /proc/locks shows:
// "N: -> FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE START END".
bool waitsForLock(pid_t pid, ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string id, arrow, kind, advisory, mode, who, where;
    words >> id >> arrow >> kind >> advisory >> mode >> who >> where;
    if (arrow == "->" && kind == "FLOCK" && who == std::to_string(pid) &&
        where.substr(where.rfind(':') + 1) == std::to_string(ino))
      return true;
  }
  return false;
}

bool hasOpen(pid_t pid, const struct stat& target) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    struct stat st;
    if (stat(e.path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
      return true;
  }
  return false;
}

// Without reaping it: finish() still collects the status.
bool stillRunning(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Polls until ready() holds or velm has ended, for at most ten seconds.
template <typename F>
bool waitFor(pid_t pid, F ready) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ready()) {
    if (!stillRunning(pid) || std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// velm waits for a lock another holds, then converts the file it
// opened: not whatever the path names by then.
TEST_F(Velm, WaitsForTheLockOnTheFileItOpened) {
  for (bool symlinkOver : {false, true}) {
    SCOPED_TRACE(symlinkOver ? "path made a symlink to another file" : "another file renamed over the path");
    fs::remove_all(dir / "case");
    fs::create_directory(dir / "case");
    std::string map = file("case/gophermap", example);
    std::string keep = path("case/keep");
    ASSERT_EQ(link(map.c_str(), keep.c_str()), 0);
    const std::string otherText = "other text\n";  // velm would change it
    std::string other = file("case/other", otherText);
    struct stat original = statOf(map);

    int fd = open(map.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Child c = spawn({map});
    ASSERT_GT(c.pid, 0);
    EXPECT_TRUE(waitFor(c.pid, [&] { return hasOpen(c.pid, original); })) << "velm never had the file open";
    // The forked child holds this test's descriptor until execv: only
    // the waiter in /proc/locks shows that velm itself got this far.
    EXPECT_TRUE(waitFor(c.pid, [&] { return waitsForLock(c.pid, original.st_ino); }))
        << "velm never waited for the lock";
    EXPECT_TRUE(stillRunning(c.pid));
    EXPECT_EQ(contents(keep), example) << "written under another's lock";

    if (symlinkOver) {
      std::string ln = path("case/ln");
      fs::create_symlink("other", ln);
      ASSERT_EQ(rename(ln.c_str(), map.c_str()), 0);
    } else {
      ASSERT_EQ(rename(other.c_str(), map.c_str()), 0);
    }
    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    close(fd);

    Result r = finish(c);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(contents(keep), exampleBuilt);
    EXPECT_EQ(contents(map), otherText);
    EXPECT_EQ(fs::is_symlink(map), symlinkOver);
  }
}

// ---------------------------------------------------------------------------
// A signal during the rewrite leaves the old file or the new, whole.

TEST_F(Velm, SignalLeavesOneFormOrTheOther) {
  // Big enough that the rewrite takes tens of milliseconds.
  const TextMap m = repeated(textMap(1 << 20), 24);
  std::string map = path("gophermap");
  std::string copy = file("converted", m.text);
  auto start = std::chrono::steady_clock::now();
  Result r = velm({copy});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0);
  const std::string converted = contents(copy);
  ASSERT_TRUE(converted == m.built) << describe(converted, m.built, m.built);

  constexpr int tries = 4;
  int before = 0, after = 0, finished = 0;  // ended before the write, ended after it, finished
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    for (int k = 0; k < tries; ++k) {
      SCOPED_TRACE(testing::Message() << strsignal(sig) << ", try " << k);
      writeFile(map, m.text);
      // Spread over the run, from the read to past the last write.
      auto delay = took * (2 * k + 1) / (2 * tries) * 6 / 5;
      Child c = spawn({map});
      ASSERT_GT(c.pid, 0);
      std::this_thread::sleep_for(delay);
      kill(c.pid, sig);
      Result got = finish(c);
      EXPECT_TRUE(got.signal == sig || (got.signal == 0 && got.status == 0))
          << "status " << got.status << ", signal " << got.signal;
      std::string now = contents(map);
      EXPECT_TRUE(now == m.text || now == converted) << describe(now, m.text, converted);
      if (got.signal == 0)
        ++finished;
      else
        ++(now == converted ? after : before);
    }
  }
  std::cout << "[ info     ] run took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms; ended by the signal " << before << " times before writing and " << after
            << " times after, " << finished << " runs finished first\n";
}

// ---------------------------------------------------------------------------
// Started with standard streams closed, velm would open the map on one
// of their numbers: a message for standard output must not land in it.

// A read that cannot fit: the map alone is as big as all the memory
// velm may have, so the failure does not depend on how velm is laid out.
constexpr rlim_t readLimit = rlim_t{12} << 20;

TEST_F(Velm, ClosedStandardStreamsKeepMessagesOutOfTheMap) {
  const std::string small = "one\ntwo\n";
  const std::string big = textMap(readLimit).text;
  enum class Fault { none, read, lock };
  struct Shape {
    std::string name;
    Fault fault;
    const std::string& before;
    std::string after;  // with the streams open
    int status;
    std::string out;  // with the streams open: "{map}" stands for its path
  } shapes[] = {
      {"a conversion", Fault::none, small, info("one") + info("two"), 0, ""},
      {"a read that fails", Fault::read, big, big, 1, "Unable to read file: {map}"},
      {"a lock that fails", Fault::lock, small, small, 1, "Unable to open file for writing: {map}"},
  };
  const std::vector<std::vector<int>> closedSets = {{}, {0}, {1}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}};
  for (const Shape& s : shapes) {
#ifdef UNDER_ASAN
    if (s.fault == Fault::read) {
      std::cout << "[ skipped  ] " << s.name << ": AddressSanitizer reserves far more address space than "
                << (readLimit >> 20) << " MiB\n";
      continue;
    }
#endif
    for (const std::vector<int>& closed : closedSets) {
      SCOPED_TRACE(testing::Message() << s.name << ", closed: " << testing::PrintToString(closed));
      std::string map = file("gophermap", s.before);
      RunOptions opt{.closed = closed};
      if (s.fault == Fault::read)
        opt.memory = readLimit;
      if (s.fault == Fault::lock)
        opt.fault = SyscallFault{SYS_flock, ENOLCK};
      Result r = velm({map}, opt);
      if (!r.unsupported.empty())
        GTEST_SKIP() << r.unsupported;
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, s.status);
      std::string out = s.out;
      replaceAll(out, "{map}", map);
      if (std::find(closed.begin(), closed.end(), 1) == closed.end()) {
        EXPECT_EQ(r.out, out);
      }
      EXPECT_EQ(r.err, "");
      std::string got = contents(map);
      EXPECT_TRUE(got == s.after) << describe(got, s.after, s.after);
    }
  }
}

// A refused FIFO is no place for the message either: its reader gets
// nothing.
TEST_F(Velm, ClosedStandardOutputSendsNothingDownARefusedFifo) {
  std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{1}, {0, 1}, {1, 2}}) {
    SCOPED_TRACE(testing::PrintToString(closed));
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    Result r = velm({fifo}, {.closed = closed});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    char buf[256];
    ssize_t n = read(reader, buf, sizeof buf);
    EXPECT_EQ(n, 0) << "the reader got: " << std::string(buf, n > 0 ? n : 0);
    close(reader);
  }
}

// ---------------------------------------------------------------------------
// set-user-ID and set-group-ID bits, which a write by the owner clears,
// are back after a write that failed.

TEST_F(Velm, SetIdBitsSurviveAFailedWrite) {
  const std::string text = "one\ntwo\nthree\n";
  for (mode_t mode : {04755, 02755, 06755}) {
    // Part of the new bytes written, then the limit: once inside the
    // old length, once past it, so the length needs putting back too.
    for (rlim_t limit : {text.size() - 4, text.size() + 5}) {
      SCOPED_TRACE(testing::Message() << std::oct << mode << std::dec << ", limit " << limit);
      std::string map = file("gophermap", text);
      if (geteuid() == 0) {
        ASSERT_EQ(chown(map.c_str(), otherUid, otherGid), 0);
      }
      ASSERT_EQ(chmod(map.c_str(), mode), 0);
      mode_t before = statOf(map).st_mode;
      ASSERT_EQ(before & 07777, mode);

      RunOptions opt = asOtherUser();
      opt.fileSize = limit;
      Result r = velm({map}, opt);
      if (!r.unsupported.empty())
        GTEST_SKIP() << r.unsupported;
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "Unable to write file: " + map);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(contents(map), text);
      EXPECT_EQ(statOf(map).st_mode, before) << std::oct << statOf(map).st_mode << " instead of " << before;
      fs::remove(map);
    }
  }
}

// ---------------------------------------------------------------------------
// A file whose file system velm cannot name, or a kernel one, is refused
// before anything is written.

TEST_F(Velm, FileSystemThatCannotBeToldIsRefused) {
  for (bool deconstruct : {false, true}) {
    SCOPED_TRACE(deconstruct ? "-d" : "build");
    const std::string& before = deconstruct ? exampleBuilt : example;
    std::string map = file("gophermap", before);
    struct stat st = statOf(map);
    std::vector<std::string> args = {map};
    if (deconstruct)
      args.insert(args.begin(), "-d");
    std::this_thread::sleep_for(20ms);  // long enough for a write to show in the times
    Result r = velm(args, {.fault = SyscallFault{SYS_fstatfs, EIO}});
    if (!r.unsupported.empty())
      GTEST_SKIP() << r.unsupported;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to open file for reading: " + map);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents(map), before);
    EXPECT_TRUE(sameTime(statOf(map).st_mtim, st.st_mtim));
  }
}

// A message queue shows as a regular file on its own file system.
TEST_F(Velm, RefusesAMessageQueue) {
  // The queue lives in this IPC namespace, where the test can look at
  // it; velm sees it through an mqueue mount in a mount namespace of its
  // own, so the test's file systems stay as they are.
  const std::string name = "/velm-test-" + std::to_string(getpid());
  mq_unlink(name.c_str());
  mqd_t q = mq_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644, nullptr);
  if (q == static_cast<mqd_t>(-1))
    GTEST_SKIP() << "cannot make a message queue: " << std::strerror(errno);
  mq_attr before{}, after{};
  ASSERT_EQ(mq_getattr(q, &before), 0);
  fs::create_directory(dir / "mq");
  std::string queue = path("mq") + name;

  Result r = velm({queue}, {.mqueueAt = path("mq")});
  Result d = velm({"-d", queue}, {.mqueueAt = path("mq")});
  EXPECT_EQ(mq_getattr(q, &after), 0);
  mq_close(q);
  mq_unlink(name.c_str());
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  for (const Result& got : {r, d}) {
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "Unable to open file for reading: " + queue);
    EXPECT_EQ(got.err, "");
  }
  EXPECT_EQ(after.mq_curmsgs, 0);
  EXPECT_EQ(after.mq_maxmsg, before.mq_maxmsg);
  EXPECT_EQ(after.mq_msgsize, before.mq_msgsize);
}

// ---------------------------------------------------------------------------
// What is not a regular file is never opened for writing: a FIFO's
// reader would see a writer come and go, a device would be written to.

// Events of the kinds in mask on path, read after the fact.
class Watch {
 public:
  Watch(const std::string& path, uint32_t mask) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), mask), 0) << path << ": " << std::strerror(errno);
  }
  ~Watch() { close(fd_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The events queued since the last call.
  std::vector<uint32_t> events() {
    std::vector<uint32_t> got;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0)
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        got.push_back(e->mask);
        p += sizeof(inotify_event) + e->len;
      }
    return got;
  }

 private:
  int fd_;
};

TEST_F(Velm, NeverOpensWhatIsNotARegularFileForWriting) {
  std::vector<std::string> targets;
  std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  targets.push_back(fifo);
  // Nodes of their own for /dev/null and /dev/zero, so that no other
  // program's use of those shows here.
  std::string why;
  for (auto [name, minor] : {std::pair{"null", 3u}, std::pair{"zero", 5u}}) {
    std::string node = path(name);
    int fd = -1;
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0 ||
        (fd = open(node.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
      why = std::string("no device node of our own: ") + std::strerror(errno);
      continue;
    }
    close(fd);
    targets.push_back(node);
  }
  for (const std::string& p : targets) {
    for (bool deconstruct : {false, true}) {
      SCOPED_TRACE(testing::Message() << p << (deconstruct ? ", -d" : ""));
      Watch watch(p, IN_CLOSE_WRITE | IN_MODIFY);
      std::vector<std::string> args = {p};
      if (deconstruct)
        args.insert(args.begin(), "-d");
      Result r = velm(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "Unable to open file for reading: " + p);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(watch.events(), std::vector<uint32_t>{}) << "opened for writing";
      // The watch does see a writer.
      int fd = open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      close(fd);
      EXPECT_EQ(watch.events(), std::vector<uint32_t>{IN_CLOSE_WRITE});
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  if (!why.empty())
    std::cout << "[ info     ] " << why << "; the FIFO alone was tried\n";
}

// ---------------------------------------------------------------------------
// Another program writes to the map while velm works on it. velm is
// held under ptrace at a chosen moment while the test appends a line.

TEST_F(Velm, RereadsAFileThatChangedAfterItsRead) {
  const std::string longLine(300, 'x');  // longer than what building the map adds
  struct Grown {
    std::string name;
    std::string before;
    bool deconstruct;
    std::string appended;
    std::string after;
  } cases[] = {
      {"build, a line added", "one\ntwo\n", false, "three\n", info("one") + info("two") + info("three")},
      // The old length is no guide to where the new content ends: no
      // byte of the longer file may stay past it.
      {"build, a line added that is longer than the growth", "one\n", false, longLine + "\n",
       info("one") + info(longLine)},
      {"-d, a line added", info("one") + info("two"), true, info("three"), "one\ntwo\nthree\n"},
      {"-d, a text line added", info("one"), true, "two\n", "one\ntwo\n"},
  };
  for (const Grown& c : cases) {
    SCOPED_TRACE(c.name);
    std::string map = file("gophermap", c.before);
    std::vector<std::string> args = {map};
    if (c.deconstruct)
      args.insert(args.begin(), "-d");
    // Right after the read that found the end of the file.
    RunOptions opt{.stop = SyscallStop{SYS_read, map, 0, 1, [&] { appendFile(map, c.appended); }}};
    Result r = velm(args, opt);
    if (!r.unsupported.empty())
      GTEST_SKIP() << r.unsupported;
    ASSERT_EQ(r.stops, 1) << "velm never read the map to its end";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(contents(map), c.after);
  }
}

TEST_F(Velm, FileChangedWhileBeingWrittenIsReported) {
  const TextMap big = textMap(3 << 20);  // written in several windows
  struct Grown {
    std::string name;
    const std::string& before;
    bool deconstruct;
    bool pastTheEnd;  // velm's content ends before the line: nothing of velm's goes over it
  } cases[] = {
      {"build", example, false, true},
      {"-d", exampleBuilt, true, true},
      // Later windows go where the line went: the length is checked as they go.
      {"build, 3 MiB, after its first window", big.text, false, false},
      {"-d, 3 MiB, after its first window", big.built, true, true},
  };
  const std::string appended = "another program's line\n";
  for (const Grown& c : cases) {
    SCOPED_TRACE(c.name);
    std::string map = file("gophermap", c.before);
    std::vector<std::string> args = {map};
    if (c.deconstruct)
      args.insert(args.begin(), "-d");
    RunOptions opt{.stop = SyscallStop{SYS_pwrite64, map, {}, 1, [&] { appendFile(map, appended); }}};
    Result r = velm(args, opt);
    if (!r.unsupported.empty())
      GTEST_SKIP() << r.unsupported;
    ASSERT_EQ(r.stops, 1) << "velm never wrote the map";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to write file, another program changed it meanwhile: " + map);
    EXPECT_EQ(r.err, "");
    // Not cut away: those bytes are the other program's.
    if (c.pastTheEnd) {
      EXPECT_TRUE(contents(map).ends_with(appended));
    }
  }
}

// A file that changes after every read is given up on, with nothing
// written to it.
TEST_F(Velm, FileThatKeepsChangingIsLeftAlone) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "velm is traced up to its exit here, and LeakSanitizer does not run under ptrace";
#endif
  std::string map = file("gophermap", example);
  std::string expected = example;
  int added = 0;
  RunOptions opt{.stop = SyscallStop{SYS_read, map, 0, 1,
                                     [&] {
                                       std::string ln = "\nline " + std::to_string(++added);
                                       appendFile(map, ln);
                                       expected += ln;
                                     },
                                     100}};
  Result r = velm({map}, opt);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  EXPECT_GE(r.stops, 2) << "velm never read the map again";
  EXPECT_LT(r.stops, 100) << "velm kept reading";
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to write file, another program changed it meanwhile: " + map);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents(map), expected);
}

// ---------------------------------------------------------------------------
// A map with nothing to change needs no descriptor but its own: not
// even for the threads that convert a large one.

TEST_F(Velm, NothingToChangeNeedsOnlyTheMapsDescriptor) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "LeakSanitizer needs descriptors of its own at exit, which a limit of 4 does not leave";
#endif
  const TextMap big = textMap(5 << 20);  // past the size that starts the converter threads
  struct Unchanged {
    std::string name;
    const std::string& content;
    bool deconstruct;
  } cases[] = {
      {"built map, small", exampleBuilt, false},
      {"text, small, -d", exampleText, true},
      {"built map, 5 MiB", big.built, false},
      {"text, 5 MiB, -d", big.text, true},
  };
  for (const Unchanged& c : cases) {
    SCOPED_TRACE(c.name);
    std::string map = file("gophermap", c.content);
    struct stat st = statOf(map);
    std::vector<std::string> args = {map};
    if (c.deconstruct)
      args.insert(args.begin(), "-d");
    std::this_thread::sleep_for(20ms);
    Result r = velm(args, {.files = 4});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    std::string got = contents(map);
    EXPECT_TRUE(got == c.content) << describe(got, c.content, c.content);
    EXPECT_TRUE(sameTime(statOf(map).st_mtim, st.st_mtim));

    // The limit does bind: with one descriptor fewer velm cannot open
    // the map (or, built dynamically, its libraries).
    r = velm(args, {.files = 3});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contents(map) == c.content);
  }
}

}  // namespace
