// Converts a whole gophermap on threads beside the caller's, and hands
// the converted text to a sink in file order, a window at a time. It
// knows nothing of files or signal policy: the rewrite is its one user.
//
// Shape of the work: the input is cut into slices; converter t takes
// slices t, t + converters, ... and fills its own windows with them in
// turn; the caller takes slice 0, 1, 2, ... from the converters in that
// order, window by window, and gives each window back once the sink has
// had it. With no converters the caller converts alone, through one
// window of its own. A long stretch of input bytes that go out
// unchanged (most of a long line) skips the window: the sink gets it
// straight from the input. Whoever fills a window sums it (checksum.h),
// so that the proof of the rewrite costs the writing thread nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "conversion.h"
#include "line_rules.h"
#include "thread.h"

struct PipelineShape {
  unsigned converters = 0;  // threads beside the caller's
  size_t sliceSize = 0;     // input bytes a converter takes at a time
  size_t windowSize = 0;    // output bytes handed over at a time
};

// The shape for an input of this size: the one place the sizes are
// chosen, by measurement (bench/).
PipelineShape shapeFor(size_t size);

// Where the converted bytes go, in order, a stretch at a time.
class Sink {
 public:
  // A stretch of the converted text and the checksum of all of it. Its
  // first `same` bytes are the input's own at the same place, to be left
  // where they are; the rest is to be written. False stops the
  // conversion.
  virtual bool put(std::string_view stretch, uint64_t sum, size_t same) = 0;

 protected:
  ~Sink() = default;
};

// A converter's windows, travelling to the caller full and back empty,
// always in the same order.
//
// Shared between the converter and the caller, under m: filled,
// emptied, stopped, and the size, verbatim and last of a window from the
// time it is published until it is given back. A window's bytes belong to the
// converter from takeEmpty until publish, then to the caller until
// giveBack; the lock's hand-over orders the accesses.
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

  explicit WindowQueue(std::vector<Window> windows) : ring_(std::move(windows)) {}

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
  std::vector<Window> ring_;
  size_t filled_ = 0, emptied_ = 0;  // windows published, and given back
  bool stopped_ = false;
};

class Pipeline {
 public:
  // Starts the converters on the whole of in, which listing searches,
  // with every signal blocked in them. Fewer resources than the shape asks for are no failure:
  // with no memory for the windows or a thread that cannot start, the
  // caller converts alone.
  Pipeline(std::string_view in, Direction direction, const ListingSearch& listing, PipelineShape shape);
  ~Pipeline();  // stops the converters and waits for them
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Has what drain(unchanged, ...) needs of memory, so that once it has
  // begun nothing can fail for want of it: the caller's own window, when
  // it converts alone, which is `lent` where that is large enough, the
  // caller's until drain has ended. Returns the most stretches drain
  // hands the sink. drain calls it if the caller did not.
  size_t prepare(size_t unchanged, std::span<char> lent = {});

  // Hands sink the converted text from byte `unchanged` on, where
  // unchanged is at most firstChange(in, ...): the text before it
  // is in's own. False when the sink said stop.
  bool drain(size_t unchanged, Sink& sink);

 private:
  // Converter t's thread, and what its work is given.
  struct Converter {
    Pipeline* pipeline;
    unsigned t;
    Thread thread;
  };

  bool drainAlone(Sink& sink);
  void fillSlices(unsigned t);  // converter t's work
  void stop();

  std::string_view in_;
  Pass whole_;  // what every slice is cut from
  PipelineShape shape_;
  size_t slices_ = 0;
  Bytes storage_;  // every converter's windows
  std::vector<std::unique_ptr<WindowQueue>> queues_;
  std::unique_ptr<Converter[]> converters_;  // their threads, once started
  unsigned started_ = 0;
  // Once prepared: the unchanged bytes, and, converting alone, the line
  // where that begins and the window: lent, or of its own, or, for a
  // small map or when the heap has no room, null for drainAlone's stack
  // (aloneLeast).
  bool prepared_ = false;
  size_t unchanged_ = 0;
  size_t from_ = 0;
  size_t room_ = 0;
  char* window_ = nullptr;
  Bytes own_;
};
