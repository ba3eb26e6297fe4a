#include "pipeline.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <new>

#include <pthread.h>

#include "checksum.h"
#include "debug_check.h"
#include "thread.h"
#include "thresholds.h"

namespace {

// A stretch of input bytes that go out as they are is handed on in
// pieces of at most this size, each with its own sum, so that the
// read-back can share one long line out among threads.
constexpr size_t stretchMax = size_t{4} << 20;

// Windows a converter fills ahead of the caller: one being written
// while the next one fills; and the memory of all converters' windows.
constexpr size_t windowsEach = 2;
constexpr size_t windowsTotal = size_t{6} << 20;
constexpr unsigned mostConverters = 6;

// The most stretches a drain hands on, for this much output through
// windows of this size, cut in this many slices. A stretch is a full
// window but for the last of a slice, or a piece of input bytes that go
// out as they are: those come a window's size or more at a time, cut at
// stretchMax. So at most two stretches for each window's size of the
// output, and one for each slice.
constexpr size_t mostStretchesOf(size_t output, size_t window, size_t slices) {
  return 2 * (output / std::min(window, stretchMax) + 1) + slices;
}

// A small map converted alone, through a window of twice its size or
// more, has its stretches and its unchanged start, one span, in place.
static_assert(mostStretchesOf(mostOutput(smallMap), 2 * smallMap, 1) + 1 <= fewSpans);

// The start of the line that `at` falls in: the pass knows lines only
// whole.
size_t lineStart(std::string_view in, size_t at) {
  while (at > 0 && in[at - 1] != '\n')
    --at;
  return at;
}

// A converter's windows, travelling to the caller full and back empty,
// always in the same order.
//
// Shared between the converter and the caller, under m: filled,
// emptied, stopped, and the size, verbatim and last of a window from the
// time it is published until it is given back. A window's bytes belong
// to the converter from takeEmpty until publish, then to the caller
// until giveBack; the lock's hand-over orders the accesses.
class WindowQueue {
 public:
  struct Window {
    char* bytes;
    size_t size;                // bytes filled
    std::string_view verbatim;  // or, instead of them, input bytes to write as they are
    uint64_t sum;               // of out()
    bool last;                  // ends its slice

    std::string_view out() const { return verbatim.empty() ? std::string_view(bytes, size) : verbatim; }
  };

  // windowsEach windows of `size` bytes each, one after another from
  // `bytes` on.
  WindowQueue(char* bytes, size_t size) {
    for (size_t w = 0; w < windowsEach; ++w)
      ring_[w] = {bytes + w * size, 0, {}, 0, false};
  }

  // In this order, each window in turn: takeEmpty, publish, takeFull,
  // giveBack.
  Window* takeEmpty();       // the converter's next window; null once stopped
  void publish(Window* w);   // hands it, filled, to the caller
  Window* takeFull();        // the caller's next window, in order; waits
  void giveBack(Window* w);  // returns it, emptied, to the converter
  void stop();               // wakes a waiting converter for good

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::array<Window, windowsEach> ring_;
  size_t filled_ = 0, emptied_ = 0;  // windows published, and given back
  bool stopped_ = false;
};

WindowQueue::Window* WindowQueue::takeEmpty() {
  std::unique_lock hold(m_);
  cv_.wait(hold, [&] { return filled_ - emptied_ < ring_.size() || stopped_; });
  return stopped_ ? nullptr : &ring_[filled_ % ring_.size()];
}

void WindowQueue::publish([[maybe_unused]] Window* w) {
  {
    std::lock_guard hold(m_);
    VELM_CHECK(w == &ring_[filled_ % ring_.size()] && filled_ - emptied_ < ring_.size());
    ++filled_;
  }
  cv_.notify_all();
}

WindowQueue::Window* WindowQueue::takeFull() {
  std::unique_lock hold(m_);
  cv_.wait(hold, [&] { return filled_ != emptied_; });
  return &ring_[emptied_ % ring_.size()];
}

void WindowQueue::giveBack([[maybe_unused]] Window* w) {
  {
    std::lock_guard hold(m_);
    VELM_CHECK(w == &ring_[emptied_ % ring_.size()] && emptied_ != filled_);
    ++emptied_;
  }
  cv_.notify_all();
}

void WindowQueue::stop() {
  {
    std::lock_guard hold(m_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace

struct Pipeline::Converter {
  Pipeline* pipeline;
  unsigned t;  // takes slices t, t + converters, ...
  WindowQueue queue;
  Thread thread;
};

PipelineShape shapeFor(size_t size) {
  if (size < parallelFrom)
    return {};
  // A converter for each CPU velm may use beside the writer's, up to
  // six; however many there are, their windows together take the same
  // memory. On one CPU the writer converts alone: a converter could only
  // run in its stead.
  unsigned converters = std::min(usableCpus() - 1, mostConverters);
  if (converters == 0)
    return {};
  return {converters, size_t{512} << 10, windowsTotal / (windowsEach * converters)};
}

Pipeline::Pipeline(std::string_view in, Direction direction, const ListingSearch& listing,
                   PipelineShape shape)
    : in_(in), whole_(wholePass(in, direction, listing)), shape_(shape) {
  unsigned n = shape_.converters;
  if (n == 0 || shape_.sliceSize == 0 || shape_.windowSize == 0 || in.empty())
    return;
  // The converters first, then their windows, on a cache line of their
  // own. The windows' pages are had as they are filled: where long
  // lines go out as they are, most of them are never touched.
  size_t each = windowsEach * shape_.windowSize;
  size_t head = (n * sizeof(Converter) + 63) / 64 * 64;
  if (each > (SIZE_MAX - head) / n)
    return;
  storage_ = allocateBytes(head + n * each, Pages::asWritten);
  if (storage_ == nullptr)
    return;
  converters_ = reinterpret_cast<Converter*>(storage_.get());
  for (unsigned t = 0; t < n; ++t)
    new (&converters_[t]) Converter{this, t, {storage_.get() + head + t * each, shape_.windowSize}, {}};
  slices_ = (in.size() + shape_.sliceSize - 1) / shape_.sliceSize;
  // Threads inherit the mask they are created under: a signal is only
  // ever taken by the caller's thread, which decides what it does.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  auto work = [](void* with) {
    auto* c = static_cast<Converter*>(with);
    c->pipeline->fillSlices(*c);
  };
  while (started_ < n && converters_[started_].thread.start(work, &converters_[started_]))
    ++started_;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started_ < n)
    stop();  // what started stops; the caller converts alone
}

Pipeline::~Pipeline() { stop(); }

// Stops and joins the converters, and lets go of their memory.
void Pipeline::stop() {
  if (converters_ == nullptr)
    return;
  for (unsigned t = 0; t < shape_.converters; ++t)
    converters_[t].queue.stop();
  for (unsigned t = 0; t < shape_.converters; ++t)
    converters_[t].~Converter();  // joins its thread, if it started
  converters_ = nullptr;
  storage_.reset();
  started_ = 0;
}

void Pipeline::fillSlices(Converter& c) {
  for (size_t k = c.t; k < slices_; k += shape_.converters) {
    Pass pass = slicePass(whole_, k, shape_.sliceSize);
    std::string_view verbatim;  // what is left of a stretch to write as it is
    bool last = false;
    while (!last) {
      WindowQueue::Window* w = c.queue.takeEmpty();
      if (w == nullptr)
        return;
      // Input bytes that fill a window or more go out as they are:
      // copying them through a window would only cost time.
      if (verbatim.empty())
        verbatim = takeVerbatim(pass, shape_.windowSize);
      w->verbatim = verbatim.substr(0, stretchMax);
      verbatim.remove_prefix(w->verbatim.size());
      w->size = w->verbatim.empty() ? fillWindow(pass, w->bytes, shape_.windowSize) : 0;
      w->sum = Checksum::of(w->out());
      w->last = last = verbatim.empty() && pass.done();
      c.queue.publish(w);
    }
  }
}

size_t Pipeline::mostStretches(size_t unchanged, size_t window) const {
  if (started_ != 0)
    return mostStretchesOf(mostOutput(in_.size()), shape_.windowSize, slices_);
  return mostStretchesOf(mostOutput(in_.size() - lineStart(in_, unchanged)), window, 1);
}

bool Pipeline::drain(size_t unchanged, std::span<char> window, Sink& sink) {
  VELM_CHECK(unchanged <= firstChange(whole_));
  if (started_ == 0)
    return drainAlone(unchanged, window, sink);
  // The converters began at the input's first byte: the output's first
  // unchanged bytes, the input's own, are not written.
  size_t skip = unchanged;
  for (size_t k = 0; k < slices_; ++k) {
    WindowQueue& q = converters_[k % shape_.converters].queue;
    for (bool last = false; !last;) {
      WindowQueue::Window* w = q.takeFull();
      std::string_view out = w->out();
      size_t same = std::min(skip, out.size());
      skip -= same;
      bool ok = out.size() == same || sink.put(out, w->sum, same);
      last = w->last;
      q.giveBack(w);
      if (!ok)
        return false;
    }
  }
  return true;
}

bool Pipeline::drainAlone(size_t unchanged, std::span<char> window, Sink& sink) {
  VELM_CHECK(!window.empty());
  size_t from = lineStart(in_, unchanged);
  // Up to unchanged, the output is the first line's own.
  size_t skip = unchanged - from;
  Pass pass = passFrom(whole_, from);
  std::string_view verbatim;
  while (!verbatim.empty() || !pass.done()) {
    if (verbatim.empty())
      verbatim = takeVerbatim(pass, window.size());
    std::string_view out = verbatim.substr(0, stretchMax);
    verbatim.remove_prefix(out.size());
    if (out.empty())
      out = {window.data(), fillWindow(pass, window.data(), window.size())};
    size_t same = std::min(skip, out.size());
    skip -= same;
    if (out.size() > same && !sink.put(out, Checksum::of(out), same))
      return false;
  }
  return true;
}
