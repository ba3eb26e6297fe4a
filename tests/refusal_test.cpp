// What velm refuses to open or to write, seen from outside through the
// built velm: what is not a regular file, kernel files, a file system it
// cannot tell, write access to anything but the file it checked, a file
// it may not write, a file too big for its memory.
// A refused file is left as it was.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <mqueue.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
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

class Refusal : public Velm {};

// ---------------------------------------------------------------------------
// What is not a gophermap on a file system.

struct NotRegular {
  const char* name;
  std::string path;         // "{dir}" stands for the test's folder, which holds a FIFO
  bool kernelFile = false;  // regular, and refused for its file system
};
// Shown by its name where a test of the row fails.
void PrintTo(const NotRegular& row, std::ostream* os) { *os << row.name; }

// The build with the portable paths only tells no file system, as on a
// system that velm knows nothing about.
#if defined(VELM_PORTABLE_ONLY)
constexpr bool tellsFileSystems = false;
#else
constexpr bool tellsFileSystems = true;
#endif

class RefusedPath : public Refusal, public testing::WithParamInterface<NotRegular> {};

TEST_P(RefusedPath, RefusesWhatIsNotARegularFile) {
  if (GetParam().kernelFile && !tellsFileSystems)
    GTEST_SKIP() << "no file system is told in this build";
  std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string p = GetParam().path;
  replaceAll(p, "{dir}", dir.string());
  Result r = velm({p});
  expectFailure(r, "Unable to open file for reading: ", p);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_directory(dir));
}

INSTANTIATE_TEST_SUITE_P(, RefusedPath,
                         testing::Values(NotRegular{"Folder", "{dir}"}, NotRegular{"Fifo", "{dir}/fifo"},
                                         NotRegular{"DevZero", "/dev/zero"},
                                         NotRegular{"ProcSelfComm", "/proc/self/comm", true},
                                         NotRegular{"ProcCpuinfo", "/proc/cpuinfo", true},
                                         // Looks regular and empty but fails every read; it
                                         // is refused for being a kernel file before any read.
                                         NotRegular{"ProcSelfMem", "/proc/self/mem", true}),
                         rowName<NotRegular>);

TEST_F(Refusal, RefusesAFileUnderSys) {
  if (!tellsFileSystems)
    GTEST_SKIP() << "no file system is told in this build";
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
  expectFailure(r, "Unable to open file for reading: ", p);
  EXPECT_EQ(contents(p), before);
}

// A message queue shows as a regular file on its own file system.
TEST_F(Refusal, RefusesAMessageQueue) {
  if (!tellsFileSystems)
    GTEST_SKIP() << "no file system is told in this build";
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
  for (const Result& got : {r, d})
    expectFailure(got, "Unable to open file for reading: ", queue);
  EXPECT_EQ(after.mq_curmsgs, 0);
  EXPECT_EQ(after.mq_maxmsg, before.mq_maxmsg);
  EXPECT_EQ(after.mq_msgsize, before.mq_msgsize);
}

// ---------------------------------------------------------------------------
// A file whose file system velm cannot name, or a kernel one, is refused
// before anything is written: whether the look at the path or the one at
// the opened file cannot be made.

struct FileSystemLook {
  const char* name;
  long nr;
};
void PrintTo(const FileSystemLook& row, std::ostream* os) { *os << row.name; }

class RefusedFileSystem : public Refusal,
                          public testing::WithParamInterface<std::tuple<FileSystemLook, Direction>> {};

TEST_P(RefusedFileSystem, FileSystemThatCannotBeToldIsRefused) {
  if (!tellsFileSystems)
    GTEST_SKIP() << "no file system is told in this build";
  auto [look, direction] = GetParam();
  const std::string& before = direction == Direction::toText ? exampleBuilt : example;
  std::string map = file("gophermap", before);
  struct stat st = statOf(map);
  std::this_thread::sleep_for(20ms);  // long enough for a write to show in the times
  Result r = velm(argsFor(direction, map), {.fault = SyscallFault{look.nr, EIO}});
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  expectFailure(r, "Unable to open file for reading: ", map);
  EXPECT_EQ(contents(map), before);
  EXPECT_TRUE(sameTime(statOf(map).st_mtim, st.st_mtim));
}

INSTANTIATE_TEST_SUITE_P(, RefusedFileSystem,
                         testing::Combine(testing::Values(FileSystemLook{"OfThePath", SYS_statfs},
                                                          FileSystemLook{"OfTheDescriptor", SYS_fstatfs}),
                                          testing::Values(Direction::toInfo, Direction::toText)),
                         [](const testing::TestParamInfo<std::tuple<FileSystemLook, Direction>>& info) {
                           return nameOf(std::get<0>(info.param).name, std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// What is not a regular file is never opened: a FIFO's reader would see
// a writer come and go, a device would be written to.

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

struct Node {
  const char* name;
  const char* file;
  unsigned minor;  // of a memory device; 0: a FIFO
};
void PrintTo(const Node& row, std::ostream* os) { *os << row.name; }

class RefusedNode : public Refusal, public testing::WithParamInterface<std::tuple<Node, Direction>> {};

TEST_P(RefusedNode, NeverOpensWhatIsNotARegularFile) {
  auto [node, direction] = GetParam();
  std::string p = path(node.file);
  if (node.minor == 0) {
    ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
  } else {
    // Nodes of their own for /dev/null and /dev/zero, so that no other
    // program's use of those shows here.
    int fd = -1;
    if (mknod(p.c_str(), S_IFCHR | 0666, makedev(1, node.minor)) != 0 ||
        (fd = open(p.c_str(), O_RDWR | O_CLOEXEC)) < 0)
      GTEST_SKIP() << "no device node of our own: " << std::strerror(errno);
    close(fd);
  }
  Watch watch(p, IN_OPEN | IN_CLOSE_WRITE | IN_MODIFY);
  Result r = velm(argsFor(direction, p));
  expectFailure(r, "Unable to open file for reading: ", p);
  EXPECT_EQ(watch.events(), std::vector<uint32_t>{}) << "opened";
  // The watch does see an open for writing.
  int fd = open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  EXPECT_EQ(watch.events(), (std::vector<uint32_t>{IN_OPEN, IN_CLOSE_WRITE}));
  if (node.minor == 0) {
    EXPECT_TRUE(fs::is_fifo(p));
  }
}

INSTANTIATE_TEST_SUITE_P(, RefusedNode,
                         testing::Combine(testing::Values(Node{"Fifo", "fifo", 0}, Node{"Null", "null", 3},
                                                          Node{"Zero", "zero", 5}),
                                          testing::Values(Direction::toInfo, Direction::toText)),
                         [](const testing::TestParamInfo<std::tuple<Node, Direction>>& info) {
                           return nameOf(std::get<0>(info.param).name, std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// Reading and writing go to the file that was checked, or velm goes
// without.

class Open : public Refusal, public testing::WithParamInterface<Direction> {
 protected:
  const std::string& before() const { return GetParam() == Direction::toText ? exampleBuilt : example; }
  const std::string& after() const {
    return GetParam() == Direction::toText ? exampleText : exampleBuilt;
  }
};

// The path is opened once, links and all; nothing under /proc is
// opened, even with another file system mounted over /proc/self/fd,
// whose entries may be FIFOs that an open would reach.
TEST_P(Open, NeverThroughProcSelfFd) {
  std::string map = file("gophermap", before());
  std::string link = path("link");
  fs::create_symlink(map, link);
  // A FIFO for each descriptor velm may have the map on.
  fs::create_directory(dir / "fds");
  for (int fd = 3; fd < 16; ++fd)
    ASSERT_EQ(mkfifo(path("fds/" + std::to_string(fd)).c_str(), 0666), 0);
  Watch watch(path("fds"), IN_OPEN);
  Result r = velm(argsFor(GetParam(), link), {.fdsFrom = path("fds")});
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  expectSuccess(r);
  EXPECT_EQ(contents(map), after());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(watch.events(), std::vector<uint32_t>{}) << "the folder or a decoy in it was opened";
  // The watch does see an open.
  int fd = open(path("fds/3").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  EXPECT_EQ(watch.events(), std::vector<uint32_t>{IN_OPEN});
}

// Another process, holding path open read-only at descriptors 3 to 15,
// the numbers velm may have the map on, until the test ends.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
      int tell = fcntl(ready[1], F_DUPFD, 64);
      if (fd < 0 || tell < 0)
        _exit(1);
      for (int n = 3; n < 16; ++n)
        if (dup2(fd, n) != n)
          _exit(1);
      close_range(16, 63, 0);
      if (write(tell, "", 1) != 1)
        _exit(1);
      for (;;)
        pause();
    }
    close(ready[1]);
    char c;
    ready_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~Holder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// How a mount namespace puts another process's descriptors where velm
// looks for its own.
struct Foreign {
  const char* name;
  bool bindFds;  // its /proc/PID/fd mounted over /proc/self/fd; else /proc/self a link to /proc/PID
};
void PrintTo(const Foreign& row, std::ostream* os) { *os << row.name; }

// What that process has at those numbers.
struct Decoy {
  const char* name;
  bool fifo;  // else a regular file of another folder
};
void PrintTo(const Decoy& row, std::ostream* os) { *os << row.name; }

class ForeignProcFolder : public Refusal, public testing::WithParamInterface<std::tuple<Foreign, Decoy>> {};

// The folder is on procfs, but its entries are another process's
// descriptors: velm opens none of them.
TEST_P(ForeignProcFolder, NeverOpensAnotherProcesssDescriptor) {
  auto [foreign, decoy] = GetParam();
#ifdef UNDER_ASAN
  if (!foreign.bindFds)
    GTEST_SKIP()
        << "AddressSanitizer reads /proc/self/maps as velm starts, which is the other process's here";
#endif
  std::string map = file("gophermap", example);
  fs::create_directory(dir / "other");
  std::string target = path("other/target");
  const std::string otherContent = "another folder's file\n";
  if (decoy.fifo) {
    ASSERT_EQ(mkfifo(target.c_str(), 0666), 0);
  } else {
    writeFile(target, otherContent);
  }
  Holder other(target);
  ASSERT_TRUE(other.ready()) << "no process holds the decoy";
  const std::string proc = "/proc/" + std::to_string(other.pid());
  RunOptions opt;
  if (foreign.bindFds) {
    opt.fdsFrom = proc + "/fd";
  } else {
    fs::create_directory(dir / "proc");
    opt.procAt = path("proc");
    opt.selfAt = path("proc/" + std::to_string(other.pid()));
  }
  Watch watch(target, IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE);
  Result r = velm({map}, opt);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  expectSuccess(r);
  EXPECT_EQ(contents(map), exampleBuilt);
  EXPECT_EQ(watch.events(), std::vector<uint32_t>{}) << "the other process's descriptor was opened";
  // The watch does see an open through that process's descriptor.
  int fd = open((proc + "/fd/3").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  EXPECT_EQ(watch.events(), (std::vector<uint32_t>{IN_OPEN, IN_CLOSE_WRITE}));
  if (decoy.fifo) {
    EXPECT_TRUE(fs::is_fifo(target));
  } else {
    EXPECT_EQ(contents(target), otherContent);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , ForeignProcFolder,
    testing::Combine(testing::Values(Foreign{"ItsFdsOverSelfFd", true}, Foreign{"SelfLinkedToIt", false}),
                     testing::Values(Decoy{"Fifo", true}, Decoy{"FileOfAnotherFolder", false})),
    [](const testing::TestParamInfo<std::tuple<Foreign, Decoy>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// The last check of the opened file, after which velm has what it
// writes to: the file system's kind, or where no file system is told,
// the fstat.
#if defined(VELM_PORTABLE_ONLY)
constexpr long lastCheck = SYS_fstat;
#else
constexpr long lastCheck = SYS_fstatfs;
#endif

// What the path names is swapped for a FIFO or another file: between
// velm's look at the path and its open, the open reaches it (without
// blocking), and velm closes it unread and unwritten; after the open,
// velm goes on with the file it checked and never reaches the other.
enum class SwapAt { open, descriptorCheck };

struct Swap {
  const char* name;
  SwapAt at;
  bool fifo;                    // else a regular file of another folder
  std::optional<rlim_t> files;  // with 4, no descriptor to spare for the close check
  bool converted;               // else refused, for writing
};
// Shown by its name where a test of the row fails.
void PrintTo(const Swap& row, std::ostream* os) { *os << row.name; }

class SwappedPath : public Refusal, public testing::WithParamInterface<std::tuple<Swap, Direction>> {};

TEST_P(SwappedPath, SwappedPathIsNeitherReadNorWritten) {
  auto [swap, direction] = GetParam();
  const std::string& before = direction == Direction::toText ? exampleBuilt : example;
  const std::string& after = direction == Direction::toText ? exampleText : exampleBuilt;
  std::string map = file("gophermap", before);
  fs::create_directory(dir / "other");
  std::string other = path("other/target");
  const std::string otherContent = example;  // which velm would change
  if (swap.fifo) {
    ASSERT_EQ(mkfifo(other.c_str(), 0666), 0);
  } else {
    writeFile(other, otherContent);
  }
  struct stat otherBefore = statOf(other);
  std::string link = path("link");
  fs::create_symlink(map, link);
  auto swapIn = [&] {
    fs::remove(link);
    fs::create_symlink(other, link);
  };
  RunOptions opt{.files = swap.files};
  if (swap.at == SwapAt::open) {
    // Held as the open of the path begins, before it does anything.
    opt.stop = SyscallStop{.nr = SYS_openat, .file = {}, .then = swapIn, .atEntry = true, .path = link};
  } else {
    opt.stop = SyscallStop{.nr = lastCheck, .file = map, .returning = 0, .then = swapIn};
  }
  std::this_thread::sleep_for(20ms);  // long enough for a write to show in the times
  Watch watch(other, IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
  Result r = velm(argsFor(direction, link), opt);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  ASSERT_EQ(r.stops, 1) << "velm never got there";
  if (swap.converted) {
    expectSuccess(r);
    EXPECT_EQ(contents(map), after);
  } else {
    expectFailure(r, "Unable to open file for writing: ", link);
    EXPECT_EQ(contents(map), before);
  }
  std::vector<uint32_t> reached;  // opened for reading and writing and closed, no more
  if (swap.at == SwapAt::open)
    reached = {IN_OPEN, IN_CLOSE_WRITE};
  EXPECT_EQ(watch.events(), reached);
  if (swap.fifo) {
    EXPECT_TRUE(fs::is_fifo(other));
  } else {
    EXPECT_EQ(contents(other), otherContent);
    EXPECT_TRUE(sameTime(statOf(other).st_mtim, otherBefore.st_mtim));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , SwappedPath,
    testing::Combine(
        testing::Values(Swap{"FifoBeforeTheOpen", SwapAt::open, true, {}, false},
                        Swap{"FileBeforeTheOpen", SwapAt::open, false, {}, false},
                        Swap{"FifoAfterTheOpen", SwapAt::descriptorCheck, true, {}, true},
                        Swap{"FileAfterTheOpen", SwapAt::descriptorCheck, false, {}, true},
                        Swap{"FifoAfterTheOpenNoDescriptorToSpare", SwapAt::descriptorCheck, true, 4, false}),
        testing::Values(Direction::toInfo, Direction::toText)),
    [](const testing::TestParamInfo<std::tuple<Swap, Direction>>& info) {
      return nameOf(std::get<0>(info.param).name, std::get<1>(info.param));
    });

INSTANTIATE_TEST_SUITE_P(, Open, testing::Values(Direction::toInfo, Direction::toText), directionName);

// ---------------------------------------------------------------------------
// What velm may read but not write, or cannot hold.

struct Protected {
  const char* name;
  const std::string* before;
};
void PrintTo(const Protected& row, std::ostream* os) { *os << row.name; }

class RefusedWrite : public Refusal, public testing::WithParamInterface<Protected> {};

// Whether or not the conversion would change it.
TEST_P(RefusedWrite, WriteProtectedFileIsKept) {
  const std::string& before = *GetParam().before;
  std::string map = file("gophermap", before);
  ASSERT_EQ(chmod(map.c_str(), 0444), 0);
  Result r = velm({map}, asOtherUser());
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  expectFailure(r, "Unable to open file for writing: ", map);
  EXPECT_EQ(contents(map), before);
}

INSTANTIATE_TEST_SUITE_P(, RefusedWrite,
                         testing::Values(Protected{"WouldChange", &example},
                                         Protected{"AlreadyBuilt", &exampleBuilt}),
                         rowName<Protected>);

TEST_F(Refusal, FileTooBigForMemoryIsLeftAlone) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than the 256 MiB limit";
#endif
  // A sparse file of 1 GiB: nothing on disk, but too big for 256 MiB.
  std::string map = file("gophermap", "text\n");
  ASSERT_EQ(truncate(map.c_str(), off_t{1} << 30), 0);
  Result r = velm({map}, {.memory = rlim_t{256} << 20});
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  expectFailure(r, "Unable to read file: ", map);
  EXPECT_EQ(fs::file_size(map), uint64_t{1} << 30);
  std::ifstream in(map, std::ios::binary);
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "text\n");
}

// However little memory velm may have, it has all it needs before its
// first write, or it writes nothing: it never writes the whole map only
// to put the original back for want of memory. And more memory never
// makes it refuse a map it converted with less: where the converters'
// windows and stacks fit but leave too little for the rest, it converts
// alone. Over a map that starts the converters and is read back on
// threads, address-space limits from the map's own size, which cannot
// even be read, 64 KiB apart up to three times what velm takes with
// every thread started (the map, the converters' windows, the threads'
// stacks: some 16 MiB), then a MiB apart up to past a 64 MiB heap for
// each of a few threads, as glibc keeps one for every thread that
// allocates; each above the least that velm starts in at all, as a
// dynamically linked one needs its libraries mapped first. Several at a
// time, each on a file of its own.
TEST_F(Refusal, UnderAnyMemoryLimitRefusesBeforeWritingOrCompletes) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limits swept";
#endif
  const TextMap& m = everyThreadMap();
  // The least limit, to 64 KiB, under which velm converts a small map:
  // it does under `most`, not under `least`.
  std::string small = path("small");
  std::string unsupported;
  auto converts = [&](rlim_t limit) {
    writeFile(small, smallText());
    Result r = velm({small}, {.memory = limit});
    unsupported = r.unsupported;
    return r.status == 0;
  };
  rlim_t least = 0, most = 160 * MiB;
  bool convertsAtAll = converts(most);
  if (!unsupported.empty())
    GTEST_SKIP() << unsupported;
  ASSERT_TRUE(convertsAtAll) << "velm does not convert a small map under " << (most >> 20) << " MiB";
  while (most - least > 64 * KiB) {
    rlim_t mid = (least + most) / 2;
    (converts(mid) ? most : least) = mid;
  }
  std::vector<rlim_t> limits;
  for (rlim_t limit = std::max<rlim_t>(most, m.text.size()); limit <= most + 160 * MiB;
       limit += limit < most + 48 * MiB ? 64 * KiB : MiB)
    limits.push_back(limit);
  constexpr size_t atOnce = 8;
  struct Run {
    std::string map;
    rlim_t limit;
    Child child;
  };
  std::vector<Run> runs(atOnce);
  size_t completed = 0, refused = 0;
  // The least limit under which velm completed, the most under which it
  // refused.
  rlim_t leastCompleted = RLIM_INFINITY, mostRefused = 0;
  bool skip = false;
  // Whether the file holds want, read into one buffer for all the runs.
  std::string buffer(m.built.size() + 1, '\0');
  auto holds = [&](const std::string& path, const std::string& want) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    for (ssize_t n = 1; fd >= 0 && n > 0 && got < buffer.size(); got += n > 0 ? n : 0)
      n = pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(got));
    if (fd >= 0)
      close(fd);
    return std::string_view(buffer.data(), got) == want;
  };
  // Waits for the run in the slot and holds it to its outcome.
  auto check = [&](Run& run) {
    Result r = finish(run.child);
    run.child = {};
    if (!r.unsupported.empty()) {
      skip = true;
      return;
    }
    std::string at = std::to_string(run.limit / KiB) + " KiB: ";
    if (r.status == 0) {
      ++completed;
      leastCompleted = std::min(leastCompleted, run.limit);
      expectSuccess(r);
      EXPECT_TRUE(holds(run.map, m.built)) << at << describe(contents(run.map), m.built);
    } else {
      ++refused;
      mostRefused = std::max(mostRefused, run.limit);
      EXPECT_TRUE(r.out == "Unable to read file: " + run.map || r.out == "Unable to open file for writing: " + run.map)
          << at << "status " << r.status << ", signal " << r.signal << ", " << r.out;
      EXPECT_EQ(r.err, "") << at;
      EXPECT_TRUE(holds(run.map, m.text)) << at << describe(contents(run.map), m.text);
    }
  };
  for (size_t i = 0; i < limits.size() + atOnce; ++i) {
    Run& run = runs[i % atOnce];
    if (run.child.pid > 0)
      check(run);
    if (i >= limits.size() || skip)
      continue;
    run.map = file("gophermap" + std::to_string(i % atOnce), m.text);
    run.limit = limits[i];
    run.child = spawn({run.map}, {.memory = run.limit});
  }
  if (skip)
    GTEST_SKIP() << "the memory limit does not hold here";
  // Both sides of the edge were swept.
  EXPECT_GT(completed, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_LT(mostRefused, leastCompleted) << "refused under " << mostRefused / KiB << " KiB, completed under "
                                         << leastCompleted / KiB << " KiB";
}

}  // namespace
