// The launcher: fork, limits, faults and the ptrace stop, then execv.
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__aarch64__)
#include <elf.h>
#endif

#include <gtest/gtest.h>

namespace velm_test {

namespace {

// Long enough for any run here, even under the sanitizers; a child
// still running then is hung.
constexpr unsigned hangSeconds = 30;

// What the child tells the parent through the report pipe when it fails
// before velm runs.
enum class Stage {
  otherUser = 1,
  otherUserReach,
  limit,
  fault,
  mountNamespace,
  capabilities,
  userNamespace,
  trace,
  chdir,
  execv
};

struct Report {
  Stage stage;
  int error;
};

std::string slurp(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    s.append(buf, n);
  }
  return s;
}

// The numbers under which the C library may make the call that nr
// names: glibc's fstat is newfstatat on 64-bit systems and statx on
// 32-bit ones, musl's is fstat; on 32-bit systems fstatfs is fstatfs64,
// and ftruncate is ftruncate64 with a 64-bit off_t.
std::vector<long> callsFor(long nr) {
  std::vector<long> calls = {nr};
  if (nr == SYS_fstat) {
#ifdef SYS_newfstatat
    calls.push_back(SYS_newfstatat);
#endif
#ifdef SYS_fstat64
    calls.push_back(SYS_fstat64);
#endif
#ifdef SYS_fstatat64
    calls.push_back(SYS_fstatat64);
#endif
#ifdef SYS_statx
    calls.push_back(SYS_statx);
#endif
  }
#ifdef SYS_fstatfs64
  if (nr == SYS_fstatfs)
    calls.push_back(SYS_fstatfs64);
#endif
#ifdef SYS_statfs64
  if (nr == SYS_statfs)
    calls.push_back(SYS_statfs64);
#endif
#ifdef SYS_ftruncate64
  if (nr == SYS_ftruncate)
    calls.push_back(SYS_ftruncate64);
#endif
  return calls;
}

// The seccomp program of a fault: fail the calls of nr with error,
// allow the rest. Calls of another architecture's table (32-bit ones on
// x86-64) are allowed: velm does not make them.
struct FaultFilter {
  std::vector<sock_filter> code;
  sock_fprog prog{};
};

#if defined(__x86_64__)
constexpr unsigned auditArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned auditArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr unsigned auditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned auditArch = 0;  // unknown here: faults are unsupported
#endif

void buildFilter(const SyscallFault& f, FaultFilter& out) {
  out.code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, auditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Each number jumps, on a match, over the ones after it and the allow.
  std::vector<long> calls = callsFor(f.nr);
  for (std::size_t i = 0; i < calls.size(); ++i)
    out.code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(calls[i]),
                                static_cast<unsigned char>(calls.size() - i), 0));
  out.code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  out.code.push_back(
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(f.error) & SECCOMP_RET_DATA)));
  out.prog.len = static_cast<unsigned short>(out.code.size());
  out.prog.filter = out.code.data();
}

// Which argument of call nr is its path: the first where it has no
// folder's descriptor before it.
int pathArgument(long nr) {
  bool first = nr == SYS_statfs;
#ifdef SYS_statfs64
  first = first || nr == SYS_statfs64;
#endif
  return first ? 0 : 1;
}

// The string at address in process pid, up to its NUL, or as much of
// it as fits. Read across processes, not through /proc/PID/mem, whose
// offsets a 32-bit off_t cannot reach above 2 GiB.
std::string stringAt(pid_t pid, unsigned long long address) {
  char buf[PATH_MAX];
  iovec local = {buf, sizeof buf};
  iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(address)), sizeof buf};
  ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  // A path near the end of its mapping: the rest of the page holds it.
  if (n < 0) {
    remote.iov_len = local.iov_len = 4096 - static_cast<size_t>(address % 4096);
    n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  }
  return n > 0 ? std::string(buf, strnlen(buf, static_cast<size_t>(n))) : std::string();
}

int waitExit(pid_t pid) {
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return ws;
}

void detach(pid_t pid) {
  if (ptrace(PTRACE_DETACH, pid, nullptr, 0) != 0)
    ADD_FAILURE() << "PTRACE_DETACH: " << std::strerror(errno);
}

// At a call's entry, turns it into no call at all (call number -1); at
// its exit, sets what it returns. Each architecture keeps the two in
// registers of its own.
#if defined(__x86_64__) || defined(__i386__)
constexpr bool canFailCalls = true;

bool skipCall(pid_t pid) {
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
    return false;
#if defined(__x86_64__)
  regs.orig_rax = ~0ULL;
#else
  regs.orig_eax = -1;
#endif
  return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}

bool setResult(pid_t pid, long value) {
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
    return false;
#if defined(__x86_64__)
  regs.rax = static_cast<unsigned long long>(value);
#else
  regs.eax = value;
#endif
  return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
#elif defined(__aarch64__)
constexpr bool canFailCalls = true;

// The call number has a register set of its own; the result is x0.
bool skipCall(pid_t pid) {
  int nr = -1;
  iovec io = {&nr, sizeof nr};
  return ptrace(PTRACE_SETREGSET, pid, NT_ARM_SYSTEM_CALL, &io) == 0;
}

bool setResult(pid_t pid, long value) {
  user_regs_struct regs{};
  iovec io = {&regs, sizeof regs};
  if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) != 0)
    return false;
  regs.regs[0] = static_cast<unsigned long long>(value);
  return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &io) == 0;
}
#else
constexpr bool canFailCalls = false;

bool skipCall(pid_t) { return false; }
bool setResult(pid_t, long) { return false; }
#endif

// Ends a traced child that cannot be taken through its stop as asked,
// and reaps it; why goes to the result, for the test to skip.
bool giveUp(const Child& c, Result& r, int* ws, std::string why) {
  r.unsupported = std::move(why);
  kill(c.pid, SIGKILL);
  *ws = waitExit(c.pid);
  return true;
}

// Runs the traced child c through its stops, runs the stop's then() at
// each and detaches after the last. Returns true with the child's last
// wait status in *ws when the child ended first (or could not be
// traced); then it has been reaped.
bool runToStop(const Child& c, Result& r, int* ws) {
  const SyscallStop& stop = *c.stop;
  *ws = waitExit(c.pid);  // the SIGSTOP the child raised before execv, or its failure
  if (!WIFSTOPPED(*ws))
    return true;
  struct stat file {};
  if (stop.path.empty() && stat(stop.file.c_str(), &file) != 0)
    ADD_FAILURE() << stop.file << ": " << std::strerror(errno);
  if (stop.fail != 0 && !canFailCalls)
    return giveUp(c, r, ws,
                  "making a system call fail under ptrace is written for x86_64, i386 and aarch64 only");
  if (ptrace(PTRACE_SETOPTIONS, c.pid, nullptr,
             PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0) {
    ADD_FAILURE() << "PTRACE_SETOPTIONS: " << std::strerror(errno);
    kill(c.pid, SIGKILL);
  }
  const std::vector<long> calls = callsFor(stop.nr);
  int count = 0;
  bool counted = false;  // the call now under way is one to count
  bool failing = false;  // and one to fail, at its exit
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, c.pid, nullptr, deliver) != 0) {
      ADD_FAILURE() << "PTRACE_SYSCALL: " << std::strerror(errno);
      kill(c.pid, SIGKILL);
    }
    deliver = 0;
    *ws = waitExit(c.pid);
    if (!WIFSTOPPED(*ws))
      return true;
    if (WSTOPSIG(*ws) != (SIGTRAP | 0x80)) {
      // The execv event goes no further; a signal goes on to velm.
      if (*ws >> 16 == 0)
        deliver = WSTOPSIG(*ws);
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, c.pid, sizeof info, &info) <= 0)
      return giveUp(c, r, ws, std::string("PTRACE_GET_SYSCALL_INFO (Linux 5.3): ") + std::strerror(errno));
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      counted = false;
      auto nr = static_cast<long>(info.entry.nr);
      bool listed = std::find(calls.begin(), calls.end(), nr) != calls.end();
      if (listed && !stop.path.empty()) {
        counted = stringAt(c.pid, info.entry.args[pathArgument(nr)]) == stop.path;
      } else if (listed) {
        std::string fd = "/proc/" + std::to_string(c.pid) + "/fd/" + std::to_string(info.entry.args[0]);
        struct stat st {};
        counted = stat(fd.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
      }
      if (counted && (stop.atEntry || stop.fail != 0)) {
        counted = false;
        if (++count < stop.nth)
          continue;
        if (stop.then)
          stop.then();
        if (stop.fail == 0) {
          if (++r.stops < stop.times)
            continue;
          detach(c.pid);
          return false;
        }
        failing = skipCall(c.pid);
        if (!failing)
          return giveUp(c, r, ws,
                        std::string("cannot skip a system call under ptrace: ") + std::strerror(errno));
      }
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && failing) {
      failing = false;
      if (!setResult(c.pid, -stop.fail))
        return giveUp(c, r, ws,
                      std::string("cannot set a system call's result under ptrace: ") + std::strerror(errno));
      if (++r.stops < stop.times)
        continue;
      detach(c.pid);
      return false;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && counted) {
      counted = false;
      if ((!stop.returning || info.exit.rval == *stop.returning) && ++count >= stop.nth) {
        if (stop.then)
          stop.then();
        if (++r.stops < stop.times)
          continue;
        detach(c.pid);
        return false;
      }
    }
  }
}

}  // namespace

std::string velmUnderTest() {
  const char* other = std::getenv("VELM_TEST_BINARY");
  return other != nullptr && *other != '\0' ? other : VELM_BINARY;
}

// Starts velm with args. Only async-signal-safe calls between fork and
// execv; everything they use is built before.
Child spawn(std::vector<std::string> args, const RunOptions& opt) {
  std::string binary = opt.binary;
  std::vector<char*> argv = {binary.data()};
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  FaultFilter filter;
  if (opt.fault)
    buildFilter(*opt.fault, filter);

  const std::string uidMap = "0 " + std::to_string(geteuid()) + " 1";
  const std::string gidMap = "0 " + std::to_string(getegid()) + " 1";

  // Pipes, not files, so that a file-size limit binds only the gophermap.
  int out[2], err[2], report[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    auto fail = [&](Stage stage) {
      Report r{stage, errno};
      (void)!write(report[1], &r, sizeof r);
      _exit(127);
    };
    // A limit must hold as set: qemu-user, for one, keeps RLIMIT_AS
    // for itself and says it set it.
    auto limit = [&](int resource, rlimit rl) {
      rlimit now;
      errno = 0;
      if (setrlimit(resource, &rl) != 0 || getrlimit(resource, &now) != 0 || now.rlim_cur != rl.rlim_cur)
        fail(Stage::limit);
    };
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int gone[2];
    if (opt.readerGone && pipe(gone) == 0) {
      close(gone[0]);
      dup2(gone[1], STDOUT_FILENO);
    }
    // velm gets the three standard descriptors and no other, whatever
    // this process has open; the report pipe closes on execv.
    int keep = std::max(report[1], 3);
    if (keep > 3)
      close_range(3, keep - 1, 0);
    close_range(keep + 1, ~0U, 0);
    for (int fd : opt.closed)
      close(fd);
    // velm starts as a shell would start it, whatever this process
    // ignores or blocks.
    for (int sig = 1; sig < NSIG; ++sig)
      signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (opt.fileSize)
      limit(RLIMIT_FSIZE, {*opt.fileSize, *opt.fileSize});
    if (opt.memory)
      limit(RLIMIT_AS, {*opt.memory, *opt.memory});
    if (opt.coreSize)
      limit(RLIMIT_CORE, {*opt.coreSize, *opt.coreSize});
    if (opt.stack) {
      rlimit rl;
      getrlimit(RLIMIT_STACK, &rl);
      rl.rlim_cur = *opt.stack;
      limit(RLIMIT_STACK, rl);
    }
    if ((!opt.mqueueAt.empty() || !opt.fdsFrom.empty() || !opt.selfAt.empty() || !opt.cgroupFrom.empty()) &&
        (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         (!opt.mqueueAt.empty() && mount("mqueue", opt.mqueueAt.c_str(), "mqueue", 0, nullptr) != 0) ||
         (!opt.fdsFrom.empty() &&
          mount(opt.fdsFrom.c_str(), "/proc/self/fd", nullptr, MS_BIND, nullptr) != 0) ||
         (!opt.selfAt.empty() &&
          (mount("/proc", opt.procAt.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
           mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0 || symlink(opt.selfAt.c_str(), "/proc/self") != 0)) ||
         (!opt.cgroupFrom.empty() &&
          mount(opt.cgroupFrom.c_str(), "/sys/fs/cgroup", nullptr, MS_BIND, nullptr) != 0)))
      fail(Stage::mountNamespace);
    if (!opt.withoutCapabilities.empty()) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
      if (syscall(SYS_capget, &header, data) != 0)
        fail(Stage::capabilities);
      for (int cap : opt.withoutCapabilities) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
          fail(Stage::capabilities);
        data[cap / 32].inheritable &= ~(1U << (cap % 32));
      }
      if (syscall(SYS_capset, &header, data) != 0)
        fail(Stage::capabilities);
    }
    if (opt.userNamespace) {
      auto put = [](const char* path, const std::string& text) {
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
          close(fd);
        return written;
      };
      if (unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/setgroups", "deny") ||
          !put("/proc/self/uid_map", uidMap) || !put("/proc/self/gid_map", gidMap))
        fail(Stage::userNamespace);
    }
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
      fail(Stage::chdir);
    if (opt.otherUser && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(otherGid) != 0 || setuid(otherUid) != 0)
        fail(Stage::otherUser);
      // The tests' folder lies under TMPDIR, which may be where that
      // user cannot go.
      if (access(argv[0], X_OK) != 0)
        fail(Stage::otherUserReach);
    }
    if (opt.stop && (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0))
      fail(Stage::trace);
    alarm(hangSeconds);  // kept across execv
    if (opt.fault) {
      errno = ENOSYS;
      if (auditArch == 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter.prog) != 0)
        fail(Stage::fault);
    }
    // After this only velm's own descriptors are open, as the limit wants.
    if (opt.files)
      limit(RLIMIT_NOFILE, {*opt.files, *opt.files});
    char* noEnvironment[] = {nullptr};
    execve(argv[0], argv.data(), opt.noEnvironment ? noEnvironment : environ);
    fail(Stage::execv);
  }
  close(out[1]);
  close(err[1]);
  close(report[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(out[0]);
    close(err[0]);
    close(report[0]);
    return {};
  }
  return {pid, out[0], err[0], report[0], opt.stop};
}

// Waits for velm to end. Everything velm prints fits in a pipe, so the
// output can be read after the exit.
Result finish(Child c) {
  Result r;
  if (c.pid < 0)
    return r;
  int ws = 0;
  if (!c.stop || !runToStop(c, r, &ws))
    ws = waitExit(c.pid);
  if (WIFEXITED(ws)) {
    r.status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    r.signal = WTERMSIG(ws);
    if (r.signal == SIGALRM)
      ADD_FAILURE() << "velm hung: its " << hangSeconds << " s alarm ended it";
  }
  r.out = slurp(c.out);
  r.err = slurp(c.err);
  Report rep;
  if (read(c.report, &rep, sizeof rep) == static_cast<ssize_t>(sizeof rep)) {
    std::string why = std::strerror(rep.error);
    switch (rep.stage) {
      case Stage::otherUser:
        r.unsupported = "cannot become uid " + std::to_string(otherUid) + ": " + why;
        break;
      case Stage::otherUserReach:
        r.unsupported = "uid " + std::to_string(otherUid) +
                        " cannot run velm in the test's folder (under TMPDIR, else /tmp): " + why;
        break;
      case Stage::limit:
        r.unsupported =
            "cannot limit velm's resources: " + (rep.error != 0 ? why : "the limit does not hold");
        break;
      case Stage::fault:
        r.unsupported = "cannot install a seccomp filter: " + why;
        break;
      case Stage::mountNamespace:
        r.unsupported = "cannot mount in a mount namespace of velm's own: " + why;
        break;
      case Stage::capabilities:
        r.unsupported = "cannot take capabilities from velm (as root only): " + why;
        break;
      case Stage::userNamespace:
        r.unsupported = "cannot run velm in a user namespace of its own: " + why;
        break;
      case Stage::trace:
        r.unsupported = "cannot run velm under ptrace: " + why;
        break;
      case Stage::chdir:
      case Stage::execv:
        ADD_FAILURE() << "cannot run velm: " << why;
        break;
    }
  }
  close(c.out);
  close(c.err);
  close(c.report);
  return r;
}

Result velm(std::vector<std::string> args, const RunOptions& opt) {
  return finish(spawn(std::move(args), opt));
}

}  // namespace velm_test
