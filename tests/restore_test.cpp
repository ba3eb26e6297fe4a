// What a rewrite leaves, seen from outside through the built velm: the
// same file, through its links and with its set-id bits; the original,
// whole, when a write fails; nothing written when nothing changes.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files.h"
#include "fixture.h"
#include "maps.h"
#include "process.h"

using namespace velm_test;
using namespace std::chrono_literals;

namespace {

class Restore : public Velm {
 protected:
  // Makes map, owned by the user velm runs as (the other user when the
  // tests are root), with mode; kept is what its mode is then.
  void makeSetIdMap(const std::string& content, mode_t mode) {
    map = file("gophermap", content);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(map.c_str(), otherUid, otherGid), 0);
    }
    // After the chown, which clears the bits; a user outside the file's
    // group cannot set S_ISGID, so what is there now is the mode to keep.
    ASSERT_EQ(chmod(map.c_str(), mode), 0);
    kept = statOf(map).st_mode;
  }

  std::string map;
  mode_t kept = 0;
};

// ---------------------------------------------------------------------------
// The rewrite in place.

TEST_F(Restore, ConvertsInPlaceThroughLinks) {
  std::string map = file("gophermap", example);
  std::string hard = path("hard");
  std::string soft = path("soft");
  ASSERT_EQ(link(map.c_str(), hard.c_str()), 0);
  fs::create_symlink("gophermap", soft);
  ino_t ino = statOf(map).st_ino;

  Result r = velm({soft});
  expectSuccess(r);
  EXPECT_TRUE(fs::is_symlink(soft));
  EXPECT_EQ(fs::read_symlink(soft), "gophermap");
  EXPECT_EQ(statOf(map).st_ino, ino);
  EXPECT_EQ(statOf(map).st_nlink, 2u);
  EXPECT_EQ(contents(hard), exampleBuilt);

  r = velm({"-d", hard});
  expectSuccess(r);
  EXPECT_EQ(statOf(map).st_ino, ino);
  EXPECT_EQ(statOf(hard).st_nlink, 2u);
  EXPECT_EQ(contents(map), exampleText);
}

class SetIdBits : public Restore, public testing::WithParamInterface<mode_t> {};

TEST_P(SetIdBits, SetIdBitsSurviveTheRewrite) {
  ASSERT_NO_FATAL_FAILURE(makeSetIdMap(example, GetParam()));
  Result r = velm({map}, asOtherUser());
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  expectSuccess(r);
  EXPECT_EQ(contents(map), exampleBuilt);
  EXPECT_EQ(statOf(map).st_mode, kept) << std::oct << statOf(map).st_mode << " instead of " << kept;
}

std::string modeName(mode_t mode) {
  std::ostringstream s;
  s << "Mode" << std::oct << mode;
  return s.str();
}

INSTANTIATE_TEST_SUITE_P(, SetIdBits, testing::Values(06755, 04644, 02775),
                         [](const testing::TestParamInfo<mode_t>& info) { return modeName(info.param); });

// ---------------------------------------------------------------------------
// A failed write puts the original back.

// RLIMIT_FSIZE: the size of a map, if one is named, and bytes more.
struct Limit {
  LazyMap past;
  long long bytes;
};

struct Limited {
  const char* name;
  Direction direction;
  LazyMap before;
  Limit limit;
  LazyMap after;  // null: the write fails and the file keeps its bytes
};
// Shown by its name where a test of the row fails.
void PrintTo(const Limited& row, std::ostream* os) { *os << row.name; }

class FailedWrite : public Restore, public testing::WithParamInterface<Limited> {};

TEST_P(FailedWrite, FailedWritePutsTheOriginalBack) {
  const Limited& c = GetParam();
  const std::string& before = c.before();
  auto limit =
      static_cast<rlim_t>((c.limit.past ? static_cast<long long>(c.limit.past().size()) : 0) + c.limit.bytes);
  std::string map = file("gophermap", before);
  Result r = velm(argsFor(c.direction, map), {.fileSize = limit});
  EXPECT_EQ(r.signal, 0) << "SIGXFSZ must not end velm";
  std::string got = contents(map);
  if (c.after) {
    expectSuccess(r);
    EXPECT_TRUE(got == c.after()) << describe(got, c.after());
  } else {
    expectFailure(r, "Unable to write file: ", map);
    EXPECT_TRUE(got == before) << describe(got, before);
  }
}

using enum Direction;

// clang-format off
const Limited limitedWrites[] = {
    // Build: the file grows.
    {"ToInfoNoByteMayBeWritten", toInfo, smallText, {nullptr, 0}, nullptr},
    {"ToInfoLimitBelowTheOriginalSize", toInfo, smallText, {smallText, -4}, nullptr},
    {"ToInfoLimitBetweenTheTwoSizes", toInfo, smallText, {smallText, 5}, nullptr},
    {"ToInfoLimitExactlyTheConvertedSize", toInfo, smallText, {smallBuilt, 0}, smallBuilt},
    // Deconstruct: the file shrinks, in place, so it never writes past its converted size.
    {"ToTextLimitBelowTheConvertedSize", toText, smallBuilt, {smallText, -4}, nullptr},
    {"ToTextLimitBetweenTheTwoSizes", toText, smallBuilt, {smallText, 5}, smallText},
    // Failures in the middle of the streamed output.
    {"ToInfoAloneLimitAfterTheFirstWindow", toInfo, textOf<alone>, {nullptr, 3 * MiB / 2}, nullptr},
    {"ToInfoAloneLimitNearItsEnd", toInfo, textOf<alone>, {textOf<alone>, -1000}, nullptr},
    {"ToInfoOnThreadsLimitAfterTheFirstWindow", toInfo, textOf<onThreads>, {nullptr, 3 * MiB / 2}, nullptr},
    {"ToInfoOnThreadsLimitSeveralSlicesOn", toInfo, textOf<onThreads>, {nullptr, 8 * MiB + 12345}, nullptr},
    {"ToInfoAfterAnUnchangedStartLimitBelowTheOriginalSize", toInfo, builtStart, {builtStart, -100}, nullptr},
    // What the file holds up to the first change is not written again.
    // 1 GiB is far past the file and fits a 32-bit rlim_t.
    {"ToInfoAfterAnUnchangedStartNoLimitThatBinds", toInfo, builtStart, {nullptr, 1024 * MiB},
     builtStartBuilt},
    {"ToTextOnThreadsLimitAfterTheFirstWindow", toText, builtOf<onThreads>, {nullptr, 2 * MiB + 1}, nullptr},
    {"ToTextOnThreadsLimitBetweenTheTwoSizes", toText, builtOf<onThreads>, {textOf<onThreads>, 1}, textOf<onThreads>},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(, FailedWrite, testing::ValuesIn(limitedWrites), rowName<Limited>);

// set-user-ID and set-group-ID bits, which a write by the owner clears,
// are back after a write that failed.

struct Cut {
  const char* name;
  long long past;  // the limit: the old length and this many bytes
};
void PrintTo(const Cut& row, std::ostream* os) { *os << row.name; }

class SetIdBitsAfterAFailedWrite : public Restore,
                                   public testing::WithParamInterface<std::tuple<mode_t, Cut>> {};

TEST_P(SetIdBitsAfterAFailedWrite, SetIdBitsSurviveAFailedWrite) {
  const auto [mode, cut] = GetParam();
  const std::string& text = smallText();
  ASSERT_NO_FATAL_FAILURE(makeSetIdMap(text, mode));
  ASSERT_EQ(kept & 07777, mode);

  RunOptions opt = asOtherUser();
  opt.fileSize = static_cast<rlim_t>(static_cast<long long>(text.size()) + cut.past);
  Result r = velm({map}, opt);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  expectFailure(r, "Unable to write file: ", map);
  EXPECT_EQ(contents(map), text);
  EXPECT_EQ(statOf(map).st_mode, kept) << std::oct << statOf(map).st_mode << " instead of " << kept;
}

// Part of the new bytes written, then the limit: once inside the old
// length, once past it, so the length needs putting back too.
INSTANTIATE_TEST_SUITE_P(, SetIdBitsAfterAFailedWrite,
                         testing::Combine(testing::Values(04755, 02755, 06755),
                                          testing::Values(Cut{"InsideTheOldLength", -4},
                                                          Cut{"PastTheOldLength", 5})),
                         [](const testing::TestParamInfo<std::tuple<mode_t, Cut>>& info) {
                           return modeName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// set-user-ID and set-group-ID bits that velm could not set again after
// its writes cleared them: nothing is written. Only root can make the
// files of another owner or group that show it.

struct SetIdOwner {
  const char* name;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  LazyMap before;
  bool refused;  // otherwise nothing to change: nothing to refuse
};
// Shown by its name where a test of the row fails.
void PrintTo(const SetIdOwner& row, std::ostream* os) { *os << row.name; }

class SetIdBitsThatCannotGoBack : public Restore, public testing::WithParamInterface<SetIdOwner> {};

TEST_P(SetIdBitsThatCannotGoBack, SetIdBitsThatCannotGoBackRefuseTheWrite) {
  const SetIdOwner& c = GetParam();
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can give a file to another owner and group";
  map = file("gophermap", c.before());
  ASSERT_EQ(chown(map.c_str(), c.uid, c.gid), 0);
  ASSERT_EQ(chmod(map.c_str(), c.mode), 0);
  struct stat before = statOf(map);
  ASSERT_EQ(before.st_mode & 07777, c.mode);

  Result r = velm({map}, asOtherUser());
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  if (c.refused) {
    expectFailure(r, "Unable to open file for writing: ", map);
  } else {
    expectSuccess(r);
  }
  EXPECT_EQ(contents(map), c.before());
  struct stat after = statOf(map);
  EXPECT_EQ(after.st_mode, before.st_mode) << std::oct << after.st_mode << " instead of " << before.st_mode;
  EXPECT_TRUE(sameTime(after.st_mtim, before.st_mtim)) << "written";
}

// The other user is in its own group, otherGid, and no other: 0 is a
// group it is not in.
INSTANTIATE_TEST_SUITE_P(
    , SetIdBitsThatCannotGoBack,
    testing::Values(
        SetIdOwner{"SetGroupIdOfAGroupTheOwnerIsNotIn", otherUid, 0, 02755, lazy<exampleText>, true},
        SetIdOwner{"SetGroupIdOfAFileOfAnotherOwner", 0, otherGid, 02775, lazy<exampleText>, true},
        SetIdOwner{"SetUserIdOfAFileOfAnotherOwner", 0, otherGid, 04775, lazy<exampleText>, true},
        SetIdOwner{"NothingToChangeNothingRefused", otherUid, 0, 02755, lazy<exampleBuilt>, false}),
    rowName<SetIdOwner>);

// The same as root, as the system decides it for root: without
// CAP_FSETID, or in a user namespace, a write drops the bits too, and
// only a chmod that the system allows puts them back. A set-group-ID bit
// needs the file's group or CAP_FSETID; an owner other than velm's user,
// CAP_FOWNER; and in a user namespace, either counts only where owner
// and group are mapped. The maps are writable by all, so that velm may
// write them where it cannot set their bits back.

struct Confined {
  const char* name;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::vector<int> withoutCapabilities;
  bool userNamespace;
  bool refused;  // otherwise converted, the mode as it was
};
// Shown by its name where a test of the row fails.
void PrintTo(const Confined& row, std::ostream* os) { *os << row.name; }

class SetIdBitsOfConfinedRoot : public Restore, public testing::WithParamInterface<Confined> {};

TEST_P(SetIdBitsOfConfinedRoot, RootWritesOnlyWhatItCanSetBack) {
  const Confined& c = GetParam();
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can give a file to another owner and group, and drop its capabilities";
  const std::string& before = example;
  map = file("gophermap", before);
  ASSERT_EQ(chown(map.c_str(), c.uid, c.gid), 0);
  ASSERT_EQ(chmod(map.c_str(), c.mode), 0);
  struct stat was = statOf(map);
  ASSERT_EQ(was.st_mode & 07777, c.mode);

  Result r = velm({map}, {.withoutCapabilities = c.withoutCapabilities, .userNamespace = c.userNamespace});
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  struct stat after = statOf(map);
  if (c.refused) {
    expectFailure(r, "Unable to open file for writing: ", map);
    EXPECT_EQ(contents(map), before);
    EXPECT_TRUE(sameTime(after.st_mtim, was.st_mtim)) << "written";
  } else {
    expectSuccess(r);
    EXPECT_EQ(contents(map), exampleBuilt);
  }
  EXPECT_EQ(after.st_mode, was.st_mode) << std::oct << after.st_mode << " instead of " << was.st_mode;
}

INSTANTIATE_TEST_SUITE_P(
    , SetIdBitsOfConfinedRoot,
    testing::Values(
        Confined{"WithoutFsetidSetGroupIdOfAnotherGroup", 0, otherGid, 02777, {CAP_FSETID}, false, true},
        Confined{"WithoutFsetidSetGroupIdOfItsGroup", 0, 0, 02777, {CAP_FSETID}, false, false},
        Confined{"WithoutFsetidSetUserIdOfAnotherOwner", otherUid, otherGid, 04777, {CAP_FSETID}, false, false},
        Confined{"WithoutFownerSetUserIdOfAnotherOwner", otherUid, otherGid, 04777, {CAP_FSETID, CAP_FOWNER},
                 false, true},
        Confined{"InAUserNamespaceSetUserIdOfItsOwn", 0, 0, 04777, {}, true, false},
        Confined{"InAUserNamespaceSetUserIdOfAnUnmappedOwner", otherUid, 0, 04777, {}, true, true},
        Confined{"InAUserNamespaceSetGroupIdOfAnUnmappedGroup", 0, otherGid, 02777, {}, true, true},
        Confined{"InAUserNamespaceSetUserIdOfAnUnmappedGroup", 0, otherGid, 04777, {}, true, true}),
    rowName<Confined>);

// ---------------------------------------------------------------------------
// A check that cannot be made is a failed write. Each fstat of the map
// fails in turn, until none is left to fail: velm then converts it.

struct Checked {
  const char* name;
  LazyMap before;
  Direction direction;
  LazyMap after;
};
// Shown by its name where a test of the row fails.
void PrintTo(const Checked& row, std::ostream* os) { *os << row.name; }

class FailedCheck : public Restore, public testing::WithParamInterface<Checked> {};

TEST_P(FailedCheck, CheckThatCannotBeMadeIsAFailedWrite) {
  const Checked& c = GetParam();
  int writeFailures = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(testing::Message() << "fstat number " << nth << " fails");
    ASSERT_LT(nth, 500) << "velm keeps calling fstat";
    std::string map = file("gophermap", c.before());
    Result r = velm(argsFor(c.direction, map),
                    {.stop = SyscallStop{.nr = SYS_fstat, .file = map, .nth = nth, .fail = EIO}});
    if (!r.unsupported.empty())
      GTEST_SKIP() << r.unsupported;
    std::string got = contents(map);
    if (r.stops == 0) {
      ASSERT_GT(nth, 1) << "velm made no fstat call on the map";
#ifndef UNDER_ASAN  // traced to its exit, where LeakSanitizer does not run
      expectSuccess(r);
#endif
      EXPECT_TRUE(got == c.after()) << describe(got, c.after());
      break;
    }
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // Whichever check failed, nothing of the new content is left, and
    // no other program is blamed.
    bool refused = r.out == "Unable to open file for reading: " + map ||
                   r.out == "Unable to open file for writing: " + map ||
                   r.out == "Unable to read file: " + map;
    EXPECT_TRUE(refused || r.out == "Unable to write file: " + map) << r.out;
    writeFailures += r.out == "Unable to write file: " + map;
    EXPECT_TRUE(got == c.before()) << describe(got, c.before());
  }
  // Before the first write, after the last change and after the
  // read-back; and before the cut, where there is one.
  EXPECT_GE(writeFailures, 3);
}

INSTANTIATE_TEST_SUITE_P(, FailedCheck,
                         testing::Values(Checked{"ToInfoSmall", smallText, toInfo, smallBuilt},
                                         Checked{"ToTextSmall", smallBuilt, toText, smallText},
                                         Checked{"ToInfoAlone", textOf<alone>, toInfo, builtOf<alone>},
                                         Checked{"ToTextOnThreads", builtOf<onThreads>, toText, textOf<onThreads>}),
                         rowName<Checked>);

// ---------------------------------------------------------------------------
// A signal sent while the file is neither old nor new waits until it is
// one or the other, then takes effect: those that a fault of velm's own
// would raise, and the real-time signals the C library keeps for itself
// (32 and 33 on glibc, 32 to 34 on musl), as much as those that only
// ever come from outside. velm is held after its first write of a map
// of several windows while the signal is sent.

struct Sent {
  const char* name;
  int sig;
  bool libraryMayHandle = false;
};
void PrintTo(const Sent& row, std::ostream* os) { *os << row.name; }

class SignalDuringTheWrite : public Restore, public testing::WithParamInterface<Sent> {};

TEST_P(SignalDuringTheWrite, SignalSentDuringTheWriteWaitsForAWholeFile) {
  const Sent& c = GetParam();
  const std::string& before = textOf<6 * MiB>();
  const std::string& after = builtOf<6 * MiB>();
  map = file("gophermap", before);
  pid_t pid = -1;
  RunOptions opt{.coreSize = 0,
                 .stop = SyscallStop{.nr = SYS_pwrite64, .file = map, .then = [&] {
                                       std::string now = contents(map);
                                       ASSERT_TRUE(now != before && now != after)
                                           << "the file is whole already at the first write";
                                       ASSERT_EQ(kill(pid, c.sig), 0);
                                     }}};
  Child child = spawn({map}, opt);
  pid = child.pid;
  Result r = finish(child);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  ASSERT_EQ(r.stops, 1) << "velm never wrote the map";
  std::string got = contents(map);
  EXPECT_TRUE(got == after || got == before) << describe(got, after, before);
  // Then it ends velm as it would have. The C library's own may find
  // a handler of the library's there, which takes no notice of one sent
  // by another process (glibc's for 33, once a thread has started).
  // AddressSanitizer has handlers of its own for the fault signals,
  // which report the signal and exit.
#ifdef UNDER_ASAN
  bool sanitizerTakes = c.sig == SIGSEGV || c.sig == SIGBUS || c.sig == SIGFPE;
#else
  bool sanitizerTakes = false;
#endif
  if (sanitizerTakes) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  } else if (c.libraryMayHandle && r.signal == 0) {
    expectSuccess(r);
  } else {
    EXPECT_EQ(r.signal, c.sig) << "exit status " << r.status << ", output " << r.out;
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(, SignalDuringTheWrite,
                         testing::Values(Sent{"Abort", SIGABRT}, Sent{"SegmentationFault", SIGSEGV},
                                         Sent{"BusError", SIGBUS}, Sent{"FloatingPointError", SIGFPE},
                                         Sent{"IllegalInstruction", SIGILL}, Sent{"Trap", SIGTRAP},
                                         Sent{"BadSystemCall", SIGSYS}, Sent{"Terminate", SIGTERM},
                                         Sent{"RealTime32", 32, true}, Sent{"RealTime33", 33, true},
                                         Sent{"RealTime34", 34, true}, Sent{"RealTime64", 64}),
                         rowName<Sent>);

// ---------------------------------------------------------------------------
// A small stack limit: velm keeps only a small map's buffers on its
// stack, and its threads have stacks of their own size, so a limit of
// 128 KiB converts maps of any size; one too small for velm is refused
// before it writes, and before anything large is on its stack.

// The least stack limit at which an empty C program of velm's C library
// starts every time, without an environment; below it velm need not
// start either. The system puts the stack's top a few KiB down at random
// on each start, which the least limit must leave room for. A glibc
// build carries the GNU ABI note of glibc's start files; musl's have none.
rlim_t leastStackLimit(const std::string& binary) {
  static const std::string gnuAbiNote("\x04\0\0\0\x10\0\0\0\x01\0\0\0GNU\0", 16);
  return contents(binary).find(gnuAbiNote) != std::string::npos ? 16 * KiB : 12 * KiB;
}

// From there up to the limit that velm needs, in pages, each a few times
// over: what the random start leaves differs from run to run.
TEST_F(Restore, SmallStackIsRefusedBeforeWriting) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's own frames need more stack than velm does";
#endif
  constexpr int runs = 10;
  const std::string& before = smallText();
  for (rlim_t limit = leastStackLimit(velmUnderTest()); limit < 64 * KiB; limit += 4 * KiB) {
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(testing::Message() << "stack limit " << limit / KiB << " KiB, run " << run + 1);
      std::string map = file("gophermap", before);
      Result r = velm({map}, {.stack = limit, .coreSize = 0, .noEnvironment = true});
      if (!r.unsupported.empty())
        GTEST_SKIP() << r.unsupported;
      expectFailure(r, "Unable to open file for writing: ", map);
      ASSERT_EQ(r.signal, 0);
      std::string got = contents(map);
      ASSERT_TRUE(got == before) << describe(got, before);
    }
  }
}

struct StackLimit {
  const char* name;
  LazyMap before;
  Direction direction;
  LazyMap after;
  rlim_t stack;
};
void PrintTo(const StackLimit& row, std::ostream* os) { *os << row.name; }

class SmallStack : public Restore, public testing::WithParamInterface<StackLimit> {};

TEST_P(SmallStack, ConvertsUnderALimitOfAFewPages) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's own frames need more stack than velm does";
#endif
  const StackLimit& c = GetParam();
  std::string map = file("gophermap", c.before());
  Result r = velm(argsFor(c.direction, map), {.stack = c.stack});
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  expectSuccess(r);
  std::string got = contents(map);
  EXPECT_TRUE(got == c.after()) << describe(got, c.after());
}

INSTANTIATE_TEST_SUITE_P(
    , SmallStack,
    testing::Values(StackLimit{"ToInfoSmall", smallText, toInfo, smallBuilt, 128 << 10},
                    StackLimit{"ToTextAlone", builtOf<alone>, toText, textOf<alone>, 128 << 10},
                    StackLimit{"ToInfoOnThreads", textOf<onThreads>, toInfo, builtOf<onThreads>, 128 << 10}),
    rowName<StackLimit>);

// ---------------------------------------------------------------------------
// "could not be restored" only when the file is not the original: a
// step of the rollback may fail and leave it whole all the same.

struct RolledBack {
  const char* name;
  LazyMap before;
  Direction direction;
  std::optional<SyscallFault> fault;
  std::optional<SyscallStop> stop;  // its file is set to the map's path
  bool restored;
};
// Shown by its name where a test of the row fails.
void PrintTo(const RolledBack& row, std::ostream* os) { *os << row.name; }

class RollBack : public Restore, public testing::WithParamInterface<RolledBack> {};

TEST_P(RollBack, RestoreIsReportedOnlyWhenTheFileIsNotTheOriginal) {
  const RolledBack& c = GetParam();
  std::string map = file("gophermap", c.before());
  RunOptions opt{.fault = c.fault, .stop = c.stop};
  if (opt.stop)
    opt.stop->file = map;
  Result r = velm(argsFor(c.direction, map), opt);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  EXPECT_EQ(r.signal, 0);
  std::string got = contents(map);
  if (c.restored) {
    expectFailure(r, "Unable to write file: ", map);
    EXPECT_TRUE(got == c.before()) << describe(got, c.before());
  } else {
    expectFailure(r, "Unable to write file, original content could not be restored: ", map);
    EXPECT_FALSE(got == c.before());
  }
}

INSTANTIATE_TEST_SUITE_P(
    , RollBack,
    testing::Values(
        // The cut fails, and so does setting the old length again, which
        // the file still has.
        RolledBack{"ToTextSmallEveryCutFails",
                   smallBuilt,
                   toText,
                   SyscallFault{SYS_ftruncate, EIO},
                   {},
                   true},
        RolledBack{"ToTextOnThreadsEveryCutFails",
                   builtOf<onThreads>,
                   toText,
                   SyscallFault{SYS_ftruncate, EIO},
                   {},
                   true},
        // The second window fails, and so does writing the first one's
        // old bytes back: the file holds new bytes.
        RolledBack{"ToInfoAloneWritesFromTheSecondOnFail",
                   textOf<alone>,
                   toInfo,
                   {},
                   SyscallStop{.nr = SYS_pwrite64, .file = {}, .nth = 2, .times = 2, .fail = EIO},
                   false}),
    rowName<RolledBack>);

// Each close of the map fails in turn, with the one after it: among them
// the close that reports a delayed write error, and the one after the
// original is written back.
TEST_F(Restore, FailedClosesLeaveTheOriginalOrTheNewContent) {
  int writeFailures = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(testing::Message() << "closes from number " << nth << " fail");
    ASSERT_LT(nth, 100) << "velm keeps closing the map";
    std::string map = file("gophermap", smallBuilt());
    Result r = velm({"-d", map},
                    {.stop = SyscallStop{.nr = SYS_close, .file = map, .nth = nth, .times = 2, .fail = EIO}});
    if (!r.unsupported.empty())
      GTEST_SKIP() << r.unsupported;
    if (r.stops == 0)
      break;
    EXPECT_EQ(r.signal, 0);
    std::string got = contents(map);
#ifdef UNDER_ASAN
    // Traced to its exit, where LeakSanitizer does not run: the file
    // alone tells.
    if (r.stops < 2) {
      EXPECT_TRUE(got == smallText() || got == smallBuilt()) << got;
      continue;
    }
#endif
    if (r.status == 0) {
      expectSuccess(r);
      EXPECT_EQ(got, smallText());
    } else {
      expectFailure(r, "Unable to write file: ", map);
      EXPECT_EQ(got, smallBuilt());
      ++writeFailures;
    }
  }
  EXPECT_GE(writeFailures, 1) << "no close that mattered failed";
}

// ---------------------------------------------------------------------------
// Nothing to change: nothing written.

TEST_F(Restore, RunThatChangesNothingWritesNothing) {
  std::string map = file("gophermap", example);
  ASSERT_EQ(velm({map}).status, 0);
  ASSERT_EQ(contents(map), exampleBuilt);
  struct stat built = statOf(map);

  // Runs velm long enough after the last write for another to show in
  // the nanosecond times; returns the map's times after the run.
  auto runLater = [&](Direction direction, const std::string& after) {
    std::this_thread::sleep_for(20ms);
    Result r = velm(argsFor(direction, map));
    expectSuccess(r);
    EXPECT_EQ(contents(map), after);
    return statOf(map);
  };
  struct stat again = runLater(Direction::toInfo, exampleBuilt);
  EXPECT_TRUE(sameTime(again.st_mtim, built.st_mtim));
  EXPECT_TRUE(sameTime(again.st_ctim, built.st_ctim));

  // A real change does show, so the check above can fail.
  struct stat text = runLater(Direction::toText, exampleText);
  EXPECT_FALSE(sameTime(text.st_mtim, built.st_mtim));

  // Nothing to deconstruct: nothing written either.
  struct stat same = runLater(Direction::toText, exampleText);
  EXPECT_TRUE(sameTime(same.st_mtim, text.st_mtim));
  EXPECT_TRUE(sameTime(same.st_ctim, text.st_ctim));
}

// A map with nothing to change needs no descriptor beyond the two it
// holds once it is open (the map's, and the duplicate that shows a
// delayed write error): not even for the threads that convert a large
// one. Opening it takes no more than those two.
constexpr rlim_t opening = 2;

struct Unchanged {
  const char* name;
  LazyMap content;
  Direction direction;
};
void PrintTo(const Unchanged& row, std::ostream* os) { *os << row.name; }

class Unchanging : public Restore, public testing::WithParamInterface<Unchanged> {};

TEST_P(Unchanging, NothingToChangeNeedsOnlyTheMapsDescriptor) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "LeakSanitizer needs descriptors of its own at exit, which a limit of 4 does not leave";
#endif
  const std::string& content = GetParam().content();
  std::string map = file("gophermap", content);
  struct stat st = statOf(map);
  std::vector<std::string> args = argsFor(GetParam().direction, map);
  std::this_thread::sleep_for(20ms);
  // From the lock on, no descriptor is left.
  pid_t pid = -1;
  RunOptions squeezed{.files = 3 + opening,
                      .stop = SyscallStop{.nr = SYS_flock, .file = map, .returning = 0, .then = [&] {
                                            rlimit none = {3, 3};
                                            EXPECT_EQ(prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0)
                                                << std::strerror(errno);
                                          }}};
  Child child = spawn(args, squeezed);
  pid = child.pid;
  Result r = finish(child);
  if (!r.unsupported.empty())
    GTEST_SKIP() << r.unsupported;
  ASSERT_EQ(r.stops, 1) << "velm never took the lock";
  expectSuccess(r);
  std::string got = contents(map);
  EXPECT_TRUE(got == content) << describe(got, content);
  EXPECT_TRUE(sameTime(statOf(map).st_mtim, st.st_mtim));

  // The limit does bind: with one descriptor fewer velm has no
  // duplicate of the map (or, built dynamically, cannot open its
  // libraries).
  r = velm(args, {.files = 2 + opening});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contents(map) == content);
}

INSTANTIATE_TEST_SUITE_P(
    , Unchanging,
    testing::Values(Unchanged{"BuiltMapSmall", lazy<exampleBuilt>, Direction::toInfo},
                    Unchanged{"TextSmallDeconstruct", lazy<exampleText>, Direction::toText},
                    Unchanged{"BuiltMapPastConverters", builtOf<pastConverters>, Direction::toInfo},
                    Unchanged{"TextPastConvertersDeconstruct", textOf<pastConverters>, Direction::toText}),
    rowName<Unchanged>);

}  // namespace
