// A thread whose stack velm sizes itself, and which takes no signal.
// std::thread takes the system's default, which follows RLIMIT_STACK:
// with a small limit a thread would get less than it needs, with a
// large one more than it uses.
#pragma once

#include <pthread.h>

// The CPUs velm's threads may run on: those of its affinity mask where
// the system tells it, no more than its cgroup's CPU quota keeps busy
// where that is cheap to read; else the CPUs online. At least one.
unsigned usableCpus();

// Whether the stack limit leaves the thread that runs main() what velm
// needs of it. Asked before anything large is on that stack: a limit
// too small for the rest is then no crash but a refusal.
bool enoughStack();

class Thread {
 public:
  Thread() = default;
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs work(with) on a new thread; false, with nothing started, when
  // the system has no thread or no memory for it. Nothing is allocated
  // but what the system takes for the thread, so that a start after the
  // file's first write fails only as a whole. with must outlive the work.
  bool start(void (*work)(void*), void* with);
  void join();  // waits for the work to end, if it started

 private:
  static void* run(void* self);

  void (*work_)(void*) = nullptr;
  void* with_ = nullptr;
  pthread_t id_{};
  bool started_ = false;
};
