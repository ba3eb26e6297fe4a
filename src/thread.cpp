#include "thread.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#endif

#include "held_signals.h"
#include "thresholds.h"

namespace {

#if defined(__linux__)
// The CPUs that the CPU quota of velm's cgroup keeps busy, rounded up;
// 0 for no quota. Read where a cgroup namespace puts the process's own
// cgroup at the root of /sys/fs/cgroup, as containers do, and where the
// system's own root cgroup has no such file: a call when there is none,
// four when there is. Finding the cgroup elsewhere, through
// /proc/self/cgroup, would cost three calls more on every large map.
// Whatever is mounted there, velm must not wait on it: a FIFO or a
// device is opened without blocking and left unread, and no more is
// read than the one line a quota takes.
unsigned cpusOfQuota() {
  int fd = open("/sys/fs/cgroup/cpu.max", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return 0;
  struct stat st;
  char text[64];
  ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, text, sizeof text) : 0;
  close(fd);
  if (n <= 0)
    return 0;
  // "QUOTA PERIOD" in microseconds, or "max PERIOD" for no quota.
  const char* end = text + n;
  unsigned long long quota = 0, period = 0;
  auto q = std::from_chars(text, end, quota);
  if (q.ec != std::errc() || q.ptr == end || *q.ptr != ' ')
    return 0;
  auto p = std::from_chars(q.ptr + 1, end, period);
  if (p.ec != std::errc() || period == 0)
    return 0;
  return static_cast<unsigned>(std::min<unsigned long long>(quota / period + (quota % period != 0), ~0U));
}
#endif

// What the converters and the read-back need: a few frames of the pass
// and the checksum, and a reader's buffer of a read-back piece;
// sanitizer builds take several times as much for the frames.
constexpr size_t stackSize = size_t{512} << 10;

// What velm's thread needs of the stack that RLIMIT_STACK bounds: its
// deepest calls take a few KiB, and a small map's bytes and its
// read-back buffer, which is its window too, are within the rewrite's
// objects; a larger map's are on the heap.
constexpr size_t stackNeeded = size_t{64} << 10;
static_assert(fileInPlace + bufferInPlace <= stackNeeded / 2);

}  // namespace

bool enoughStack() {
#if defined(__GLIBC__)
  // glibc sized its default thread stack by this limit at start-up: read
  // there, it costs no call. It raises a small limit to a least of its
  // own, 128 KiB on some systems, so only a size above that tells.
  constexpr size_t glibcTellsFrom = size_t{256} << 10;
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  if (size > glibcTellsFrom)
    return true;
#endif
  struct rlimit limit;
  return getrlimit(RLIMIT_STACK, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= stackNeeded);
}

bool Thread::start(void (*work)(void*), void* with) {
  join();
  work_ = work;
  with_ = with;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return false;
  long least = sysconf(_SC_THREAD_STACK_MIN);
  size_t size = std::max(stackSize, least > 0 ? static_cast<size_t>(least) : 0);
  // A signal is only ever taken by the thread that starts the others,
  // which decides what it does: the new thread starts with every signal
  // blocked, as inherited, and blocks again those the C library lets
  // through before its work begins. The C library also lets them through
  // in the caller as it restores its mask: set back here as it was.
  SignalMask before;
  blockAllSignals(&before);
  takeLibrarySignals();
  started_ = pthread_attr_setstacksize(&attr, size) == 0 && pthread_create(&id_, &attr, &Thread::run, this) == 0;
  setSignalMask(before);
  pthread_attr_destroy(&attr);
  return started_;
}

void Thread::join() {
  if (started_)
    pthread_join(id_, nullptr);
  started_ = false;
}

void* Thread::run(void* self) {
  blockAllSignals(nullptr);
  auto* t = static_cast<Thread*>(self);
  t->work_(t->with_);
  return nullptr;
}

unsigned usableCpus() {
  unsigned cpus = 0;
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  if (cpus == 0)
    cpus = std::thread::hardware_concurrency();
#if defined(__linux__)
  if (unsigned quota = cpusOfQuota(); quota != 0)
    cpus = cpus == 0 ? quota : std::min(cpus, quota);
#endif
  return std::max(cpus, 1u);
}
