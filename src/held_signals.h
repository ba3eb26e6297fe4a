// Holds every signal that a program can hold, those that would end the
// process included, for as long as it lives, so that the file is never
// left half written by one; they take effect when it ends. A fault of
// velm's own still ends it at once: the system delivers a SIGSEGV,
// SIGBUS, SIGFPE, SIGILL or SIGTRAP raised by the instruction that
// faults whatever the mask, and abort() lets its SIGABRT through; the
// same signals sent by another process wait. SIGXFSZ is held too: a
// write past the file-size limit fails, and the overwrite drops the
// signal (overwrite.cpp).
//
// On Linux the mask is set through the system call itself: the C
// library's sigfillset and pthread_sigmask leave out the real-time
// signals it keeps for itself (32 and 33 on glibc, 32 to 34 on musl),
// whose default action ends the process like any other.
#pragma once

#include <csignal>
#include <cstdint>

// A thread's signal mask as the system keeps it.
struct SignalMask {
#if defined(__linux__)
  uint64_t kernel = 0;
  bool inKernelForm = false;  // else set, as the C library gave it
#endif
  sigset_t set{};
};

// Blocks every signal in the calling thread; before, unless null, gets
// the mask it had, for setSignalMask.
void blockAllSignals(SignalMask* before);
void setSignalMask(const SignalMask& mask);

// For a thread about to start one, with every signal blocked: the C
// library unblocks its own real-time signals in the new thread before
// its work can block them again, and one pending for the process would
// be taken there. While signals are held, those pending are taken off
// now, and sent again as the hold ends.
void takeLibrarySignals();

class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  SignalMask before_;
};
