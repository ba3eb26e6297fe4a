// velm beside other writers, seen from outside through the built velm:
// runs on the same file take turns under the lock, a run waits for a
// lock another holds, and another program's writes, which take no lock,
// are read again or reported, never lost.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

class Lock : public Velm {};

// ---------------------------------------------------------------------------
// Runs on the same file take turns.

TEST_F(Lock, ConcurrentRunsLeaveOneFormOrTheOther) {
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
      expectSuccess(r);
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

// What happens to the path while velm waits.
struct Replaced {
  const char* name;
  bool symlinkOver;  // the path made a symlink to another file; else another file renamed over it
};
// Shown by its name where a test of the row fails.
void PrintTo(const Replaced& row, std::ostream* os) { *os << row.name; }

class LockedByAnother : public Lock, public testing::WithParamInterface<Replaced> {};

// velm waits for a lock another holds, then converts the file it
// opened: not whatever the path names by then.
TEST_P(LockedByAnother, WaitsForTheLockOnTheFileItOpened) {
  const bool symlinkOver = GetParam().symlinkOver;
  std::string map = file("gophermap", example);
  std::string keep = path("keep");
  ASSERT_EQ(link(map.c_str(), keep.c_str()), 0);
  const std::string otherText = "other text\n";  // velm would change it
  std::string other = file("other", otherText);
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
    std::string ln = path("ln");
    fs::create_symlink("other", ln);
    ASSERT_EQ(rename(ln.c_str(), map.c_str()), 0);
  } else {
    ASSERT_EQ(rename(other.c_str(), map.c_str()), 0);
  }
  ASSERT_EQ(flock(fd, LOCK_UN), 0);
  close(fd);

  Result r = finish(c);
  expectSuccess(r);
  EXPECT_EQ(contents(keep), exampleBuilt);
  EXPECT_EQ(contents(map), otherText);
  EXPECT_EQ(fs::is_symlink(map), symlinkOver);
}

INSTANTIATE_TEST_SUITE_P(, LockedByAnother,
                         testing::Values(Replaced{"AnotherFileRenamedOverThePath", false},
                                         Replaced{"PathMadeASymlinkToAnotherFile", true}),
                         rowName<Replaced>);

// ---------------------------------------------------------------------------
// Another program writes to the map while velm works on it. velm is
// held under ptrace at a chosen moment while the test appends a line.

struct GrownAfterRead {
  std::string name;
  std::string before;
  Direction direction;
  std::string appended;
  std::string after;
};
void PrintTo(const GrownAfterRead& row, std::ostream* os) { *os << row.name; }

class GrowsAfterTheRead : public Lock, public testing::WithParamInterface<GrownAfterRead> {};

TEST_P(GrowsAfterTheRead, RereadsAFileThatChangedAfterItsRead) {
  const GrownAfterRead& c = GetParam();
  std::string map = file("gophermap", c.before);
  // Right after the read of the whole file.
  RunOptions opt{.stop = SyscallStop{.nr = SYS_pread64, .file = map, .then = [&] { appendFile(map, c.appended); }}};
  Result r = velm(argsFor(c.direction, map), opt);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  ASSERT_EQ(r.stops, 1) << "velm never read the map to its end";
  expectSuccess(r);
  EXPECT_EQ(contents(map), c.after);
}

std::vector<GrownAfterRead> grownAfterRead() {
  const std::string longLine(300, 'x');  // longer than what building the map adds
  return {
      {"ToInfoALineAdded", "one\ntwo\n", Direction::toInfo, "three\n",
       info("one") + info("two") + info("three")},
      // The old length is no guide to where the new content ends: no
      // byte of the longer file may stay past it.
      {"ToInfoALineAddedThatIsLongerThanTheGrowth", "one\n", Direction::toInfo, longLine + "\n",
       info("one") + info(longLine)},
      {"ToTextALineAdded", info("one") + info("two"), Direction::toText, info("three"),
       "one\ntwo\nthree\n"},
      {"ToTextATextLineAdded", info("one"), Direction::toText, "two\n", "one\ntwo\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(, GrowsAfterTheRead, testing::ValuesIn(grownAfterRead()), rowName<GrownAfterRead>);

struct GrownInWrite {
  const char* name;
  LazyMap before;
  Direction direction;
  bool pastTheEnd;  // velm's content ends before the line: nothing of velm's goes over it
};
void PrintTo(const GrownInWrite& row, std::ostream* os) { *os << row.name; }

class GrowsDuringTheWrite : public Lock, public testing::WithParamInterface<GrownInWrite> {};

TEST_P(GrowsDuringTheWrite, FileChangedWhileBeingWrittenIsReported) {
  const GrownInWrite& c = GetParam();
  const std::string appended = "another program's line\n";
  std::string map = file("gophermap", c.before());
  RunOptions opt{
      .stop = SyscallStop{.nr = SYS_pwrite64, .file = map, .then = [&] { appendFile(map, appended); }}};
  Result r = velm(argsFor(c.direction, map), opt);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  ASSERT_EQ(r.stops, 1) << "velm never wrote the map";
  expectFailure(r, "Unable to write file, another program changed it meanwhile: ", map);
  // Not cut away: those bytes are the other program's.
  if (c.pastTheEnd) {
    EXPECT_TRUE(contents(map).ends_with(appended));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , GrowsDuringTheWrite,
    testing::Values(
        GrownInWrite{"ToInfo", lazy<example>, Direction::toInfo, true},
        GrownInWrite{"ToText", lazy<exampleBuilt>, Direction::toText, true},
        // Later windows go where the line went: the length is checked as they go.
        GrownInWrite{"ToInfoAloneAfterItsFirstWindow", textOf<alone>, Direction::toInfo, false},
        GrownInWrite{"ToTextAloneAfterItsFirstWindow", builtOf<alone>, Direction::toText, true}),
    rowName<GrownInWrite>);

// A change to the length that velm's next write or its cut would hide:
// the file emptied or cut short just as velm writes further on (the
// write makes it as long as velm expects, with zeros in the hole) or
// cuts it (the cut makes it longer again). The file is read back, so
// that is reported, not taken for velm's content.

struct Hidden {
  const char* name;
  LazyMap before;
  Direction direction;
  long nr;   // as this call on the map begins
  int nth;   // for the nth time; 0 is the last time, -1 the time before
  off_t to;  // the file is cut to this length
};
// Shown by its name where a test of the row fails.
void PrintTo(const Hidden& row, std::ostream* os) { *os << row.name; }

class HiddenByVelm : public Lock, public testing::WithParamInterface<Hidden> {};

TEST_P(HiddenByVelm, LengthChangeThatVelmsOwnWritesHideIsReported) {
  const Hidden& c = GetParam();
  std::string map = file("gophermap", c.before());
  // A run on a copy counts the calls, and gives velm's content.
  std::string copy = file("copy", c.before());
  Result counted =
      velm(argsFor(c.direction, copy), {.stop = SyscallStop{.nr = c.nr, .file = copy, .times = 1 << 20}});
  if (!counted.unsupported.empty())
    GTEST_SKIP() << counted.unsupported;
  const std::string converted = contents(copy);
  ASSERT_TRUE(converted != c.before());
  int nth = c.nth > 0 ? c.nth : counted.stops + c.nth;
  ASSERT_GE(nth, 1) << "velm made " << counted.stops << " such calls";
  RunOptions opt{.stop = SyscallStop{.nr = c.nr,
                                     .file = map,
                                     .nth = nth,
                                     .then = [&] { ASSERT_EQ(truncate(map.c_str(), c.to), 0); },
                                     .atEntry = true}};
  Result r = velm(argsFor(c.direction, map), opt);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  ASSERT_EQ(r.stops, 1) << "velm never got there";
  expectFailure(r, "Unable to write file, another program changed it meanwhile: ", map);
  std::string got = contents(map);
  EXPECT_EQ(got.size(), converted.size()) << "velm's write or cut made the length what it expected";
  EXPECT_FALSE(got == converted) << "the cut-short file is velm's content all the same: nothing to report";
}

INSTANTIATE_TEST_SUITE_P(
    , HiddenByVelm,
    testing::Values(
        // Both write past the old length, to where velm expects it.
        Hidden{"ToInfoAloneEmptiedAsItsLastWindowIsWritten", textOf<alone>, Direction::toInfo,
               SYS_pwrite64, 0, 0},
        Hidden{"ToInfoAloneEmptiedAsTheWindowBeforeTheLastIsWritten", textOf<alone>, Direction::toInfo,
               SYS_pwrite64, -1, 0},
        Hidden{"ToInfoOnThreadsEmptiedAsItsLastWindowIsWritten", textOf<onThreads>, Direction::toInfo,
               SYS_pwrite64, 0, 0},
        // The first write goes after the unchanged first line, which
        // becomes zeros.
        Hidden{"ToInfoAfterAnUnchangedStartEmptiedAsTheFirstWriteBegins", menuThenText, Direction::toInfo,
               SYS_pwrite64, 1, 0},
        Hidden{"ToTextAloneCutShortAsVelmCutsIt", builtOf<alone>, Direction::toText, SYS_ftruncate, 1, 1000},
        Hidden{"ToTextSmallCutShortAsVelmCutsIt", lazy<exampleBuilt>, Direction::toText,
               SYS_ftruncate, 1, 10}),
    rowName<Hidden>);

// A write while velm reads the file back, to bytes it has read already
// or not yet, or to the length: velm looks at the file after its last
// change and again after the read-back, so that none of it passes for
// velm's content.


struct DuringReadBack {
  const char* name;
  LazyMap before;
  Direction direction;
  bool atEntry;  // as the read-back's first read begins; else once it has read
  std::string (*act)(const std::string& map);  // what the other program does; what it wrote
};
void PrintTo(const DuringReadBack& row, std::ostream* os) { *os << row.name; }

std::string appendLine(const std::string& map) {
  appendFile(map, "foreign\n");
  return "foreign\n";
}

std::string padWithZeros(const std::string& map) {
  EXPECT_EQ(truncate(map.c_str(), statOf(map).st_size + 1000), 0);
  return std::string(1000, '\0');
}

// Over the first bytes, which the first read has already taken, at the
// same length: only the change time can show it.
std::string overwriteStart(const std::string& map) {
  int fd = open(map.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, "FOREIGN", 7, 0), 7);
  close(fd);
  return "FOREIGN";
}

class ChangedDuringTheReadBack : public Lock, public testing::WithParamInterface<DuringReadBack> {};

TEST_P(ChangedDuringTheReadBack, WriteDuringTheReadBackIsReported) {
  const DuringReadBack& c = GetParam();
  std::string map = file("gophermap", c.before());
  std::string wrote;
  // The first pread reads the map in, the second begins the read-back.
  RunOptions opt{.stop = SyscallStop{.nr = SYS_pread64,
                                     .file = map,
                                     .nth = 2,
                                     .then =
                                         [&] {
                                           // Past the tick of the file system's clock that velm's
                                           // last look saw.
                                           std::this_thread::sleep_for(20ms);
                                           wrote = c.act(map);
                                         },
                                     .atEntry = c.atEntry}};
  Result r = velm(argsFor(c.direction, map), opt);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  ASSERT_EQ(r.stops, 1) << "velm never read the map back";
  expectFailure(r, "Unable to write file, another program changed it meanwhile: ", map);
  // Left as it is: the other program's bytes are there.
  std::string got = contents(map);
  EXPECT_TRUE(got.ends_with(wrote) || got.starts_with(wrote)) << describe(got, wrote);
}

INSTANTIATE_TEST_SUITE_P(
    , ChangedDuringTheReadBack,
    testing::Values(
        DuringReadBack{"ToInfoLineAppended", lazy<example>, Direction::toInfo, true, appendLine},
        DuringReadBack{"ToTextPaddedWithZeros", lazy<exampleBuilt>, Direction::toText, true, padWithZeros},
        DuringReadBack{"ToInfoInTwoPiecesStartOverwrittenOnceRead", textOf<inTwoPieces>, Direction::toInfo, false,
                       overwriteStart},
        DuringReadBack{"ToTextInTwoPiecesStartOverwrittenOnceRead", builtOf<inTwoPieces>, Direction::toText, false,
                       overwriteStart},
        // Read back on threads beside velm's own, which reads the first
        // share.
        DuringReadBack{"ToInfoOnThreadsLineAppended", textOf<onThreads>, Direction::toInfo, true, appendLine}),
    rowName<DuringReadBack>);

// A set-user-ID map whose mode another program changes while velm
// writes it, reads it back or has just set its bit back: a chmod, or a
// write by a user whose writes make the system drop the bit. velm looks
// at the mode right after its first write, which tells what its own
// writes dropped, and again before and after it sets that back: the
// other program's mode is left as it made it, with no bit set again
// over its change, as on a map without the bit.

struct ModeChange {
  const char* name;
  bool velmAsRoot;  // whose writes drop no bit; else as the map's owner, the other user when the tests are root
  LazyMap before;
  Direction direction;
  long nr;  // at this call on the map, for the nth time
  int nth;
  bool atEntry;  // as it begins; else as it ends
  mode_t mode;
  uid_t writer;  // a byte over the map's first written by this user; 0: a chmod to modeAfter
  mode_t modeAfter;
};
void PrintTo(const ModeChange& row, std::ostream* os) { *os << row.name; }

// One byte over the map's first, written as uid.
void writeFirstByteAs(uid_t uid, const std::string& map) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = -1;
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0 ||
        (fd = open(map.c_str(), O_WRONLY | O_CLOEXEC)) < 0 || pwrite(fd, "X", 1, 0) != 1)
      _exit(1);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "uid " << uid << " could not write the map";
}

// A third user, beside the tests' own and velm's.
constexpr uid_t thirdUid = otherUid - 1;

class SetIdModeChanged : public Lock, public testing::WithParamInterface<ModeChange> {};

TEST_P(SetIdModeChanged, ModeAnotherProgramChangedIsLeft) {
  const ModeChange& c = GetParam();
  if ((c.velmAsRoot || c.writer != 0) && geteuid() != 0)
    GTEST_SKIP() << "only root writes without dropping the bit, and writes as other users";
  if (c.writer != 0) {
    // The writer must reach the test's folder, under TMPDIR, to write
    // the map: the suite's run as another user tells.
    Result reach = velm({}, asOtherUser());
    if (!reach.unsupported.empty())
      GTEST_SKIP() << reach.unsupported;
  }
  std::string map = file("gophermap", c.before());
  RunOptions opt;
  if (!c.velmAsRoot) {
    if (geteuid() == 0) {
      ASSERT_EQ(chown(map.c_str(), otherUid, otherGid), 0);
    }
    opt = asOtherUser();
  }
  ASSERT_EQ(chmod(map.c_str(), c.mode), 0);
  opt.stop = SyscallStop{.nr = c.nr, .file = map, .nth = c.nth, .then = [&] {
                           // Past the tick of the file system's clock that velm's last look saw.
                           std::this_thread::sleep_for(20ms);
                           if (c.writer != 0) {
                             writeFirstByteAs(c.writer, map);
                           } else {
                             ASSERT_EQ(chmod(map.c_str(), c.modeAfter), 0);
                           }
                         },
                         .atEntry = c.atEntry};
  Result r = velm(argsFor(c.direction, map), opt);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  ASSERT_EQ(r.stops, 1) << "velm never got there";
  expectFailure(r, "Unable to write file, another program changed it meanwhile: ", map);
  EXPECT_EQ(statOf(map).st_mode & 07777, c.modeAfter) << std::oct << statOf(map).st_mode;
  if (c.writer != 0) {
    EXPECT_EQ(contents(map)[0], 'X');
  }
}

using enum Direction;

INSTANTIATE_TEST_SUITE_P(
    , SetIdModeChanged,
    testing::Values(
        // Where velm's writes dropped the bit itself: a chmod that leaves
        // the mode otherwise shows; another user's write, only in the
        // bytes, which the read-back finds before the bit would go back.
        ModeChange{"ChmodAtTheSecondWrite", false, textOf<alone>, toInfo, SYS_pwrite64, 2, false, 04755, 0, 0600},
        ModeChange{"ChmodAtTheCut", false, builtOf<alone>, toText, SYS_ftruncate, 1, true, 04755, 0, 0700},
        ModeChange{"ChmodDuringTheReadBack", false, lazy<example>, toInfo, SYS_pread64, 2, true, 04755, 0, 0644},
        ModeChange{"ChmodAfterTheBitIsBack", false, lazy<example>, toInfo, SYS_fchmod, 1, false, 04666, 0, 0644},
        ModeChange{"ByteOfAnotherUserAtTheSecondWrite", false, textOf<alone>, toInfo, SYS_pwrite64, 2, false,
                   04666, thirdUid, 0666},
        ModeChange{"ByteOfAnotherUserAfterTheBitIsBack", false, lazy<example>, toInfo, SYS_fchmod, 1, false,
                   04666, thirdUid, 0666},
        // Where velm's writes drop nothing: the bit dropped meanwhile is
        // another program's doing.
        ModeChange{"ChmodUMinusSAtTheSecondWriteOfRoot", true, textOf<alone>, toInfo, SYS_pwrite64, 2, false,
                   04755, 0, 0755},
        ModeChange{"ByteOfAnotherUserAtTheSecondWriteOfRoot", true, textOf<alone>, toInfo, SYS_pwrite64, 2,
                   false, 04666, otherUid, 0666}),
    rowName<ModeChange>);

// A file that changes after every read is given up on, with nothing
// written to it.
TEST_F(Lock, FileThatKeepsChangingIsLeftAlone) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "velm is traced up to its exit here, and LeakSanitizer does not run under ptrace";
#endif
  std::string map = file("gophermap", example);
  std::string expected = example;
  int added = 0;
  RunOptions opt{.stop = SyscallStop{.nr = SYS_pread64,
                                     .file = map,
                                     .then =
                                         [&] {
                                           std::string ln = "\nline " + std::to_string(++added);
                                           appendFile(map, ln);
                                           expected += ln;
                                         },
                                     .times = 100}};
  Result r = velm({map}, opt);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  EXPECT_GE(r.stops, 2) << "velm never read the map again";
  EXPECT_LT(r.stops, 100) << "velm kept reading";
  expectFailure(r, "Unable to write file, another program changed it meanwhile: ", map);
  EXPECT_EQ(contents(map), expected);
}

}  // namespace
