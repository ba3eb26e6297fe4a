#include "held_signals.h"

#include <initializer_list>

#include <pthread.h>

HeldSignals::HeldSignals() {
  // Every signal but those the process raises itself on a fault, which
  // cannot wait.
  sigset_t held;
  sigfillset(&held);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
    sigdelset(&held, sig);
  pthread_sigmask(SIG_BLOCK, &held, &before_);
}

HeldSignals::~HeldSignals() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
