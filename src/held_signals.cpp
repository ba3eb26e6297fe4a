#include "held_signals.h"

#include <atomic>

#include <pthread.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace {

// Whether a HeldSignals is alive, and the C library's signals it took
// off the pending set meanwhile, by bit (signal - 1).
std::atomic<bool> holding{false};
std::atomic<uint64_t> taken{0};

#if defined(__linux__)
// The system's mask of 64 signals; where its size is another (MIPS has
// 128), the call fails and the C library's functions serve instead.
constexpr unsigned long kernelMaskBytes = sizeof(uint64_t);

bool kernelMask(int how, const uint64_t* set, uint64_t* old) {
  return syscall(SYS_rt_sigprocmask, how, set, old, kernelMaskBytes) == 0;
}

// The C library's own: from 32 up to the first one it leaves to programs.
uint64_t librarySignals() {
  uint64_t bits = 0;
  for (int sig = 32; sig < SIGRTMIN && sig <= 64; ++sig)
    bits |= uint64_t{1} << (sig - 1);
  return bits;
}
#endif

}  // namespace

void blockAllSignals(SignalMask* before) {
#if defined(__linux__)
  const uint64_t all = ~uint64_t{0};
  uint64_t old = 0;
  if (kernelMask(SIG_BLOCK, &all, &old)) {
    if (before != nullptr) {
      before->kernel = old;
      before->inKernelForm = true;
    }
    return;
  }
#endif
  sigset_t every;
  sigfillset(&every);
  pthread_sigmask(SIG_BLOCK, &every, before != nullptr ? &before->set : nullptr);
}

void setSignalMask(const SignalMask& mask) {
#if defined(__linux__)
  if (mask.inKernelForm) {
    kernelMask(SIG_SETMASK, &mask.kernel, nullptr);
    return;
  }
#endif
  pthread_sigmask(SIG_SETMASK, &mask.set, nullptr);
}

void takeLibrarySignals() {
#if defined(__linux__)
  if (!holding.load(std::memory_order_relaxed))
    return;
  uint64_t pending = 0;
  const uint64_t own = librarySignals();
  if (syscall(SYS_rt_sigpending, &pending, kernelMaskBytes) != 0 || (pending & own) == 0)
    return;
  const long none[2] = {0, 0};  // no wait: a struct timespec of 0, in any width the call takes
  siginfo_t info;
  for (;;) {
    uint64_t wanted = pending & own;
    long sig = syscall(SYS_rt_sigtimedwait, &wanted, &info, none, kernelMaskBytes);
    if (sig <= 0)
      break;
    taken.fetch_or(uint64_t{1} << (sig - 1), std::memory_order_relaxed);
  }
#endif
}

HeldSignals::HeldSignals() {
  blockAllSignals(&before_);
  holding.store(true, std::memory_order_relaxed);
}

HeldSignals::~HeldSignals() {
  holding.store(false, std::memory_order_relaxed);
  // Sent again while still blocked: each then takes effect as the mask
  // before comes back, as if it had waited there all along.
  uint64_t again = taken.exchange(0, std::memory_order_relaxed);
  for (int sig = 1; again != 0; ++sig, again >>= 1)
    if ((again & 1) != 0)
      kill(getpid(), sig);
  setSignalMask(before_);
}
