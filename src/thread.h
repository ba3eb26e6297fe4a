// A thread whose stack velm sizes itself. std::thread takes the system's
// default, which follows RLIMIT_STACK: with a small limit a thread would
// get less than it needs, with a large one more than it uses.
#pragma once

#include <functional>

#include <pthread.h>

class Thread {
 public:
  Thread() = default;
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs work on a new thread; false, with nothing started, when the
  // system has no thread or no memory for it.
  bool start(std::function<void()> work);
  void join();  // waits for the work to end, if it started

 private:
  static void* run(void* self);

  std::function<void()> work_;
  pthread_t id_{};
  bool started_ = false;
};
