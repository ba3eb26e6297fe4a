// Runs the built velm on files in a temporary folder and collects what
// the user sees: standard output, standard error, exit status. The child
// can be started with limits, as another user, with standard streams
// closed, with one system call made to fail, in a mount namespace of its
// own, or stopped once under ptrace so that a test can act in the middle
// of a run. A setup the system does not allow is reported, not failed,
// so that the test can skip.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

namespace velm_test {

// The user the permission tests run velm as when the tests are root.
inline constexpr uid_t otherUid = 65534;
inline constexpr gid_t otherGid = 65534;

// A system call is named by the number of the C library function it
// carries (SYS_fstat, SYS_fstatfs, SYS_ftruncate), and stands as well
// for the others the C library may make that function with here:
// newfstatat or statx for fstat, the 64-bit twins on 32-bit systems.

// Makes every call of one system call fail with error, through a
// seccomp filter the child installs just before execv.
struct SyscallFault {
  long nr;    // SYS_...
  int error;  // what the call fails with
};

// Stops velm at the exit of the nth call of system call nr whose first
// argument is a descriptor of file (and, if returning is set, that
// returned it), runs then() while velm is held there, and lets velm go
// on; the same at the next such calls, up to `times` stops, after which
// velm runs untraced. Only velm's main thread is traced: that is where
// its file I/O happens.
//
// With atEntry, velm is held as the call begins instead, before it does
// anything. With fail (an errno), the call does nothing and returns that
// error, as if the system had failed it: then() runs before, and `times`
// counts the calls failed (on x86_64, i386 and aarch64; elsewhere
// unsupported).
//
// With path set, the calls counted are those whose path argument is that
// very string (the first argument of statfs, the second of the *at
// calls), and file is not used.
struct SyscallStop {
  long nr;
  std::string file;
  std::optional<long> returning = {};
  int nth = 1;
  std::function<void()> then = {};
  int times = 1;
  bool atEntry = false;
  int fail = 0;
  std::string path = {};
};

// The velm built with the tests, or another build of the same sources
// that VELM_TEST_BINARY names, such as one for another C library.
std::string velmUnderTest();

struct RunOptions {
  std::optional<rlim_t> fileSize = {};  // RLIMIT_FSIZE for the child
  std::optional<rlim_t> memory = {};    // RLIMIT_AS for the child
  std::optional<rlim_t> files = {};     // RLIMIT_NOFILE for the child
  std::optional<rlim_t> stack = {};     // RLIMIT_STACK's soft limit for the child
  std::optional<rlim_t> coreSize = {};  // RLIMIT_CORE for the child
  bool noEnvironment = false;           // velm starts with an empty environment
  // Capabilities (CAP_...) taken out of the bounding and inheritable
  // sets, so that velm started as root runs without them.
  std::vector<int> withoutCapabilities = {};
  // A user namespace of velm's own, in which only the tests' own user
  // and group are mapped, to root: root's stay root.
  bool userNamespace = false;
  bool otherUser = false;               // as otherUid/otherGid when root
  std::vector<int> closed = {};         // standard descriptors velm starts without
  std::optional<SyscallFault> fault = {};
  // Folders to mount on in a mount namespace of velm's own: an mqueue
  // file system on mqueueAt; fdsFrom over /proc/self/fd, whose entries
  // then name what that folder holds.
  std::string mqueueAt = {};
  std::string fdsFrom = {};
  // /proc kept in view on procAt, then a tmpfs over /proc whose one
  // entry, self, is a symbolic link to selfAt: with procAt/PID there,
  // /proc/self is process PID's folder.
  std::string procAt = {};
  std::string selfAt = {};
  // A folder over /sys/fs/cgroup, as a container sees its own cgroup.
  std::string cgroupFrom = {};
  std::optional<SyscallStop> stop = {};
  bool readerGone = false;  // standard output is a pipe that nobody reads any more
  std::string binary = velmUnderTest();
  std::string cwd = {};
};

struct Result {
  int status = -1;          // the exit status, or -1 when a signal ended velm
  int signal = 0;           // that signal
  std::string unsupported;  // why the child could not be set up as asked: skip
  int stops = 0;            // how often the SyscallStop was reached and its then() ran
  std::string out, err;
};

// A velm started and not yet waited for.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1, report = -1;
  std::optional<SyscallStop> stop;
};

// Starts velm with args.
Child spawn(std::vector<std::string> args, const RunOptions& opt = {});

// Waits for velm to end, taking it through its stop first if it has one.
Result finish(Child c);

// Runs velm to its end.
Result velm(std::vector<std::string> args, const RunOptions& opt = {});

}  // namespace velm_test
