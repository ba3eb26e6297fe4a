#include "pipeline.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <new>

#include <pthread.h>

#include "bytes.h"
#include "checksum.h"
#include "debug_check.h"

namespace {

// From this size on, converters beside the writing thread pay for
// their start. Below it the writer converts alone through a small
// window: each new page of a window costs a fault, and a small file
// gains nothing from a big one.
constexpr size_t parallelFrom = size_t{4} << 20;

// The caller's own window when it converts alone, at most; and the
// least it takes.
constexpr size_t aloneWindow = size_t{128} << 10;
constexpr size_t aloneLeast = size_t{4} << 10;

// A stretch of input bytes that go out as they are is handed on in
// pieces of at most this size, each with its own sum, so that the
// read-back can share one long line out among threads.
constexpr size_t stretchMax = size_t{4} << 20;

// Windows a converter fills ahead of the caller: one being written
// while the next one fills; and the memory of all converters' windows.
constexpr size_t windowsEach = 2;
constexpr size_t windowsTotal = size_t{6} << 20;

}  // namespace

PipelineShape shapeFor(size_t size) {
  if (size < parallelFrom)
    return {0, 0, aloneWindow};
  // A converter for each CPU velm may use beside the writer's, up to
  // six: on the 64 MiB mix, six took 15% less time than three on a
  // shared 15-CPU machine, ten no less than six. However many there
  // are, their windows together take the same memory. On one CPU the
  // writer converts alone: a converter could only run in its stead.
  unsigned converters = std::min(usableCpus() - 1, 6u);
  if (converters == 0)
    return {0, 0, aloneWindow};
  return {converters, size_t{512} << 10, windowsTotal / (windowsEach * converters)};
}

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

Pipeline::Pipeline(std::string_view in, Direction direction, const ListingSearch& listing, PipelineShape shape)
    : in_(in), whole_(wholePass(in, direction, listing)), shape_(shape) {
  if (shape_.converters == 0 || shape_.sliceSize == 0 || shape_.windowSize == 0 || in.empty())
    return;
  size_t each = windowsEach * shape_.windowSize;
  // Not had in advance like the input: where long lines go out as they
  // are, most of the windows are never touched.
  storage_.reset(static_cast<char*>(std::malloc(shape_.converters * each)));
  converters_.reset(new (std::nothrow) Converter[shape_.converters]);
  if (storage_ == nullptr || converters_ == nullptr)
    return;
  slices_ = (in.size() + shape_.sliceSize - 1) / shape_.sliceSize;
  try {
    for (unsigned t = 0; t < shape_.converters; ++t) {
      std::vector<WindowQueue::Window> windows;
      for (size_t w = 0; w < windowsEach; ++w)
        windows.push_back({storage_.get() + t * each + w * shape_.windowSize, 0, {}, 0, false});
      queues_.push_back(std::make_unique<WindowQueue>(std::move(windows)));
    }
  } catch (const std::exception&) {
    queues_.clear();
    return;
  }
  // Threads inherit the mask they are created under: a signal is only
  // ever taken by the caller's thread, which decides what it does.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  auto work = [](void* with) {
    auto* c = static_cast<Converter*>(with);
    c->pipeline->fillSlices(c->t);
  };
  for (; started_ < shape_.converters; ++started_) {
    Converter& c = converters_[started_];
    c.pipeline = this;
    c.t = started_;
    if (!c.thread.start(work, &c))
      break;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started_ < shape_.converters) {
    stop();  // what started stops; the caller converts alone
    storage_.reset();
  }
}

Pipeline::~Pipeline() { stop(); }

void Pipeline::stop() {
  for (auto& q : queues_)
    q->stop();
  for (unsigned t = 0; t < started_; ++t)
    converters_[t].thread.join();
  started_ = 0;
  queues_.clear();
}

void Pipeline::fillSlices(unsigned t) {
  WindowQueue& q = *queues_[t];
  for (size_t k = t; k < slices_; k += shape_.converters) {
    Pass pass = slicePass(whole_, k, shape_.sliceSize);
    std::string_view verbatim;  // what is left of a stretch to write as it is
    bool last = false;
    while (!last) {
      WindowQueue::Window* w = q.takeEmpty();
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
      q.publish(w);
    }
  }
}

size_t Pipeline::prepare(size_t unchanged, std::span<char> lent) {
  VELM_CHECK(!prepared_ && unchanged <= firstChange(in_, whole_.direction, *whole_.listing));
  prepared_ = true;
  unchanged_ = unchanged;
  // A stretch is a full window but for the last of a slice, or a piece
  // of input bytes that go out as they are: those come a window's size
  // or more at a time, cut at stretchMax. So at most two stretches for
  // each window's size of the output, and one for each slice.
  auto most = [](size_t output, size_t window, size_t slices) {
    return 2 * (output / std::min(window, stretchMax) + 1) + slices;
  };
  if (started_ != 0)
    return most(mostOutput(in_.size()), shape_.windowSize, slices_);
  // From the start of the line that unchanged falls in: the pass knows
  // lines only whole.
  from_ = unchanged;
  while (from_ > 0 && in_[from_ - 1] != '\n')
    --from_;
  // A window about twice the input it converts takes most maps in one
  // write. A small map's fits on drainAlone's stack, which costs no
  // allocation; so does a larger one's without memory for it.
  size_t left = in_.size() - from_;
  room_ = std::clamp<size_t>(shape_.windowSize, 1, aloneWindow);
  room_ = std::min(room_, std::max(aloneLeast, 2 * left));
  if (room_ > aloneLeast && lent.size() >= room_) {
    window_ = lent.data();
  } else if (room_ > aloneLeast) {
    own_ = allocateBytes(room_);
    window_ = own_.get();
  }
  if (window_ == nullptr)
    room_ = std::min(room_, aloneLeast);
  return most(mostOutput(left), room_, 1);
}

bool Pipeline::drain(size_t unchanged, Sink& sink) {
  if (!prepared_)
    prepare(unchanged);
  VELM_CHECK(unchanged == unchanged_);
  if (started_ == 0)
    return drainAlone(sink);
  // The converters began at the input's first byte: the output's first
  // unchanged bytes, the input's own, are not written.
  size_t skip = unchanged;
  for (size_t k = 0; k < slices_; ++k) {
    WindowQueue& q = *queues_[k % shape_.converters];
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

bool Pipeline::drainAlone(Sink& sink) {
  // Up to unchanged, the output is the first line's own.
  size_t skip = unchanged_ - from_;
  char least[aloneLeast];
  char* window = window_ != nullptr ? window_ : least;
  Pass pass = passFrom(whole_, from_);
  std::string_view verbatim;
  while (!verbatim.empty() || !pass.done()) {
    if (verbatim.empty())
      verbatim = takeVerbatim(pass, room_);
    std::string_view out = verbatim.substr(0, stretchMax);
    verbatim.remove_prefix(out.size());
    if (out.empty())
      out = {window, fillWindow(pass, window, room_)};
    size_t same = std::min(skip, out.size());
    skip -= same;
    if (out.size() > same && !sink.put(out, Checksum::of(out), same))
      return false;
  }
  return true;
}
