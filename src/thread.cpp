#include "thread.h"

#include <algorithm>
#include <cstddef>

#include <unistd.h>

namespace {

// What the converters and the read-back need: a few frames of the pass
// and the checksum, and a reader's buffer of 128 KiB (read_back.cpp);
// sanitizer builds take several times as much for the frames.
constexpr size_t stackSize = size_t{512} << 10;

}  // namespace

bool Thread::start(void (*work)(void*), void* with) {
  join();
  work_ = work;
  with_ = with;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return false;
  long least = sysconf(_SC_THREAD_STACK_MIN);
  size_t size = std::max(stackSize, least > 0 ? static_cast<size_t>(least) : 0);
  started_ = pthread_attr_setstacksize(&attr, size) == 0 && pthread_create(&id_, &attr, &Thread::run, this) == 0;
  pthread_attr_destroy(&attr);
  return started_;
}

void Thread::join() {
  if (started_)
    pthread_join(id_, nullptr);
  started_ = false;
}

void* Thread::run(void* self) {
  auto* t = static_cast<Thread*>(self);
  t->work_(t->with_);
  return nullptr;
}
