// velm and the process around it, seen from outside through the built
// velm: a signal during the rewrite leaves the old file or the new,
// whole; started with standard streams closed, velm keeps its messages
// out of the map and out of a refused FIFO; it starts threads only for
// the CPUs it may use.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <gtest/gtest.h>

#include "files.h"
#include "fixture.h"
#include "maps.h"
#include "process.h"

using namespace velm_test;

namespace {

class Streams : public Velm {};

// ---------------------------------------------------------------------------
// A signal during the rewrite leaves the old file or the new, whole.

struct Signal {
  const char* name;
  int number;
};
// Shown by its name where a test of the row fails.
void PrintTo(const Signal& row, std::ostream* os) { *os << row.name; }

class Signalled : public Streams, public testing::WithParamInterface<Signal> {};

TEST_P(Signalled, SignalLeavesOneFormOrTheOther) {
  const int sig = GetParam().number;
  // Big enough that the rewrite takes tens of milliseconds.
  const TextMap m = repeated(textMap(1 << 20), 24);
  std::string map = path("gophermap");
  std::string copy = file("converted", m.text);
  auto start = std::chrono::steady_clock::now();
  Result r = velm({copy});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0);
  const std::string converted = contents(copy);
  ASSERT_TRUE(converted == m.built) << describe(converted, m.built);

  constexpr int tries = 4;
  int before = 0, after = 0, finished = 0;  // ended before the write, ended after it, finished
  for (int k = 0; k < tries; ++k) {
    SCOPED_TRACE(testing::Message() << "try " << k);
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
  std::cout << "[ info     ] run took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms; ended by the signal " << before << " times before writing and " << after
            << " times after, " << finished << " runs finished first\n";
}

INSTANTIATE_TEST_SUITE_P(, Signalled,
                         testing::Values(Signal{"SIGINT", SIGINT}, Signal{"SIGTERM", SIGTERM},
                                         Signal{"SIGHUP", SIGHUP}, Signal{"SIGPIPE", SIGPIPE}),
                         rowName<Signal>);

// ---------------------------------------------------------------------------
// Started with standard streams closed, velm would open the map on one
// of their numbers: a message for standard output must not land in it.

// "Closed01" for standard input and output closed; "AllOpen".
std::string closedName(const std::vector<int>& closed) {
  if (closed.empty())
    return "AllOpen";
  std::string name = "Closed";
  for (int fd : closed)
    name += std::to_string(fd);
  return name;
}

// A read that cannot fit: the map alone is as big as all the memory
// velm may have, so the failure does not depend on how velm is laid out.
constexpr size_t readLimit = 12 * MiB;

enum class Fault { none, read, lock };

struct Shape {
  const char* name;
  Fault fault;
  LazyMap before;
  LazyMap after;  // with the streams open
  int status;
  const char* out;  // with the streams open: "{map}" stands for its path
};
void PrintTo(const Shape& row, std::ostream* os) { *os << row.name; }

class ClosedStreams : public Streams,
                      public testing::WithParamInterface<std::tuple<Shape, std::vector<int>>> {};

TEST_P(ClosedStreams, ClosedStandardStreamsKeepMessagesOutOfTheMap) {
  const auto& [s, closed] = GetParam();
#ifdef UNDER_ASAN
  if (s.fault == Fault::read)
    GTEST_SKIP() << s.name << ": AddressSanitizer reserves far more address space than " << (readLimit >> 20)
                 << " MiB";
#endif
  std::string map = file("gophermap", s.before());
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
  EXPECT_TRUE(got == s.after()) << describe(got, s.after());
}

INSTANTIATE_TEST_SUITE_P(
    , ClosedStreams,
    testing::Combine(testing::Values(Shape{"AConversion", Fault::none, smallText, smallBuilt, 0, ""},
                                     Shape{"AReadThatFails", Fault::read, textOf<readLimit>,
                                           textOf<readLimit>, 1, "Unable to read file: {map}"},
                                     Shape{"ALockThatFails", Fault::lock, smallText, smallText, 1,
                                           "Unable to open file for writing: {map}"}),
                     testing::Values(std::vector<int>{}, std::vector<int>{0}, std::vector<int>{1},
                                     std::vector<int>{2}, std::vector<int>{0, 1}, std::vector<int>{1, 2},
                                     std::vector<int>{0, 2}, std::vector<int>{0, 1, 2})),
    [](const testing::TestParamInfo<std::tuple<Shape, std::vector<int>>>& info) {
      return std::get<0>(info.param).name + std::string("_") + closedName(std::get<1>(info.param));
    });

// While velm holds the map, none of descriptors 0, 1 and 2 is the map:
// those the caller left closed hold /dev/null, so that no message, nor
// anything the C library or the runtime may print on its way out, can
// reach the map. The same for a map velm may only read.
class ClosedWhileHeld : public Streams,
                        public testing::WithParamInterface<std::tuple<bool, std::vector<int>>> {};

TEST_P(ClosedWhileHeld, MapIsNeverAtAStandardStreamsNumber) {
  // Named, not bound: a lambda below takes closed, which clang before
  // 16 cannot do with a structured binding.
  const bool writable = std::get<0>(GetParam());
  const std::vector<int>& closed = std::get<1>(GetParam());
  std::string map = file("gophermap", smallText());
  RunOptions opt;
  if (!writable) {
    ASSERT_EQ(chmod(map.c_str(), 0444), 0);
    opt = asOtherUser();
  }
  opt.closed = closed;
  struct stat ofMap = statOf(map);
  pid_t pid = -1;
  int seen = 0;  // descriptors of the map's, at any number
  opt.stop = SyscallStop{.nr = SYS_pread64, .file = map, .then = [&] {
                           for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
                             int fd = std::stoi(entry.path().filename().string());
                             struct stat st {};
                             if (stat(entry.path().c_str(), &st) != 0)
                               continue;
                             bool isMap = st.st_dev == ofMap.st_dev && st.st_ino == ofMap.st_ino;
                             seen += isMap;
                             if (fd > STDERR_FILENO)
                               continue;
                             EXPECT_FALSE(isMap) << "the map is at " << fd;
                             if (std::find(closed.begin(), closed.end(), fd) != closed.end()) {
                               EXPECT_EQ(fs::read_symlink(entry.path()), "/dev/null") << "at " << fd;
                             }
                           }
                         }};
  Child child = spawn({map}, opt);
  pid = child.pid;
  Result r = finish(child);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  ASSERT_EQ(r.stops, 1) << "velm never read the map";
  EXPECT_GE(seen, 1) << "no descriptor of the map's was found";
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, writable ? 0 : 1);
  if (std::find(closed.begin(), closed.end(), 1) == closed.end()) {
    EXPECT_EQ(r.out, writable ? "" : "Unable to open file for writing: " + map);
  }
  std::string got = contents(map);
  const std::string& want = writable ? smallBuilt() : smallText();
  EXPECT_TRUE(got == want) << describe(got, want);
}

INSTANTIATE_TEST_SUITE_P(, ClosedWhileHeld,
                         testing::Combine(testing::Bool(),
                                          testing::Values(std::vector<int>{}, std::vector<int>{0},
                                                          std::vector<int>{1}, std::vector<int>{2},
                                                          std::vector<int>{0, 2}, std::vector<int>{0, 1, 2})),
                         [](const testing::TestParamInfo<std::tuple<bool, std::vector<int>>>& info) {
                           return std::string(std::get<0>(info.param) ? "Writable_" : "ReadOnly_") +
                                  closedName(std::get<1>(info.param));
                         });

class ClosedOutput : public Streams, public testing::WithParamInterface<std::vector<int>> {};

// A refused FIFO is no place for the message either: its reader gets
// nothing.
TEST_P(ClosedOutput, ClosedStandardOutputSendsNothingDownARefusedFifo) {
  std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  Result r = velm({fifo}, {.closed = GetParam()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  char buf[256];
  ssize_t n = read(reader, buf, sizeof buf);
  EXPECT_EQ(n, 0) << "the reader got: " << std::string(buf, n > 0 ? n : 0);
  close(reader);
}

INSTANTIATE_TEST_SUITE_P(, ClosedOutput,
                         testing::Values(std::vector<int>{1}, std::vector<int>{0, 1}, std::vector<int>{1, 2}),
                         [](const testing::TestParamInfo<std::vector<int>>& info) {
                           return closedName(info.param);
                         });

// ---------------------------------------------------------------------------
// With the reader of standard output gone, a message is lost, but velm
// still ends as it would have: SIGPIPE does not end it while it prints.

struct Unread {
  const char* name;
  std::vector<std::string> flags;
  LazyMap before;
  LazyMap after;
  std::optional<rlim_t> fileSize;
  std::optional<SyscallFault> fault;
  int status;
};
// Shown by its name where a test of the row fails.
void PrintTo(const Unread& row, std::ostream* os) { *os << row.name; }

class ReaderGone : public Streams, public testing::WithParamInterface<Unread> {};

TEST_P(ReaderGone, ReaderOfStandardOutputGoneKeepsTheExitStatus) {
  const Unread& c = GetParam();
  std::string map = file("gophermap", c.before());
  std::vector<std::string> args = c.flags;
  args.push_back(map);
  Result r = velm(args, {.fileSize = c.fileSize, .fault = c.fault, .readerGone = true});
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out + r.err, "");
  std::string got = contents(map);
  EXPECT_TRUE(got == c.after()) << describe(got, c.after());
}

INSTANTIATE_TEST_SUITE_P(
    , ReaderGone,
    testing::Values(
        // The message of a failed write, after the original is back.
        Unread{"AFailedWrite", {}, smallText, smallText, rlim_t{0}, {}, 1},
        // The message of a refusal.
        Unread{"ALockThatFails", {}, smallText, smallText, {}, SyscallFault{SYS_flock, ENOLCK}, 1},
        // The notice printed before the conversion, which still runs.
        Unread{"ANoticeBeforeAConversion", {"-head", "x"}, smallText, smallBuilt, {}, {}, 0}),
    rowName<Unread>);

// ---------------------------------------------------------------------------
// velm starts threads only for the CPUs it may use: those of its
// affinity mask, no more than its container's CPU quota keeps busy.

#if defined(__linux__) && !defined(UNDER_ASAN)
// The first `count` CPUs this thread may run on, or fewer if it has
// fewer.
cpu_set_t firstCpus(int count) {
  cpu_set_t mine, some;
  CPU_ZERO(&some);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0)
    return some;
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&some) < count; ++cpu)
    if (CPU_ISSET(cpu, &mine))
      CPU_SET(cpu, &some);
  return some;
}

// strace from PATH, or nothing.
std::string strace() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/strace").c_str(), X_OK) == 0)
      return dir + "/strace";
  return {};
}
#endif

// Confined to one CPU, velm converts a map over the size that starts
// threads, and reads it back, on its own thread alone: another could
// only run in its stead. On two CPUs, one thread beside its own at a
// time: a converter, then a reader. The same under a container's CPU
// quota, half a CPU and one and a half, as cpu.max in a folder over
// /sys/fs/cgroup says it (as root). The threads are counted by strace,
// under the affinity velm inherits from the test's thread; a small map,
// which starts none, shows whether something else starts threads of
// its own, such as an emulator.
TEST_F(Streams, StartsThreadsOnlyForTheCpusItMayUse) {
#if !defined(__linux__)
  GTEST_SKIP() << "affinity masks are Linux's";
#elif defined(UNDER_ASAN)
  GTEST_SKIP() << "velm runs to its exit under strace here, and LeakSanitizer does not run under ptrace";
#else
  std::string tracer = strace();
  if (tracer.empty())
    GTEST_SKIP() << "no strace to count the threads with";
  const TextMap& m = everyThreadMap();
  std::string log = path("trace");
  std::string unsupported;
  // The clone calls of one run of velm on text, under an affinity of
  // the CPUs given and, when quota is given, with it in cpu.max; the
  // output must be the built form.
  auto clones = [&](const cpu_set_t& cpus, const std::string& text, const std::string& built,
                    const std::string& quota = {}) {
    std::string map = file("gophermap", text);
    RunOptions opt{.binary = tracer};
    if (!quota.empty()) {
      opt.cgroupFrom = path("cgroup");
      fs::create_directories(opt.cgroupFrom);
      writeFile(opt.cgroupFrom + "/cpu.max", quota);
    }
    cpu_set_t before;
    EXPECT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(sched_setaffinity(0, sizeof cpus, &cpus), 0);
    Child c = spawn({"-f", "-qq", "-o", log, "-e", "trace=clone,clone3", velmUnderTest(), map}, opt);
    EXPECT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    Result r = finish(c);
    if (!r.unsupported.empty()) {
      unsupported = r.unsupported;
      return -1;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    std::string got = contents(map);
    EXPECT_TRUE(got == built) << describe(got, built);
    std::stringstream lines(contents(log));
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      n += line.find("clone(") != std::string::npos || line.find("clone3(") != std::string::npos;
    return n;
  };
  cpu_set_t one = firstCpus(1), two = firstCpus(2), all = firstCpus(CPU_SETSIZE);
  ASSERT_EQ(CPU_COUNT(&one), 1);
  if (int others = clones(one, smallText(), smallBuilt()); others != 0)
    GTEST_SKIP() << "a small map's run starts " << others << " threads of something else's";
  EXPECT_EQ(clones(one, m.text, m.built), 0);
  if (CPU_COUNT(&two) < 2)
    GTEST_SKIP() << "this test may run on one CPU only";
  EXPECT_LE(clones(two, m.text, m.built), 2);
  // The quota in microseconds of CPU time per period.
  int unlimited = clones(all, m.text, m.built, "max 100000\n");
  if (!unsupported.empty())
    GTEST_SKIP() << unsupported;
  EXPECT_GT(unlimited, 0);
  EXPECT_EQ(clones(all, m.text, m.built, "50000 100000\n"), 0);
  EXPECT_LE(clones(all, m.text, m.built, "150000 100000\n"), 2);
#endif
}

// What a container may mount at cpu.max instead of the file: velm
// neither waits on it nor reads it, and converts as without a quota. A
// FIFO without a writer would block an open for reading until one came.
TEST_F(Streams, CpuQuotaThatIsNoRegularFileIsNoQuota) {
#if !defined(__linux__)
  GTEST_SKIP() << "cgroup CPU quotas are Linux's";
#else
  const TextMap& m = mapOf<pastConverters>();  // large enough to ask for the quota
  struct Row {
    const char* name;
    void (*make)(const std::string& at);
  };
  const Row rows[] = {
      {"FifoWithoutAWriter", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
      {"Folder", [](const std::string& at) { ASSERT_TRUE(fs::create_directory(at)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions opt{.cgroupFrom = path(std::string("cgroup-") + row.name)};
    fs::create_directories(opt.cgroupFrom);
    ASSERT_NO_FATAL_FAILURE(row.make(opt.cgroupFrom + "/cpu.max"));
    std::string map = file("gophermap", m.text);
    Result r = velm({map}, opt);
    if (!r.unsupported.empty())
      GTEST_SKIP() << r.unsupported;
    expectSuccess(r);
    std::string got = contents(map);
    EXPECT_TRUE(got == m.built) << describe(got, m.built);
  }
#endif
}

}  // namespace
