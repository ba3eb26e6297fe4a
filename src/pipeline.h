// Converts a whole gophermap on threads beside the caller's, and hands
// the converted text to a sink in file order, a window at a time. It
// knows nothing of files or signal policy: the rewrite is its one user.
//
// Shape of the work: the input is cut into slices; converter t takes
// slices t, t + converters, ... and fills its own windows with them in
// turn; the caller takes slice 0, 1, 2, ... from the converters in that
// order, window by window, and gives each window back once the sink has
// had it. With no converters the caller converts alone, through a
// window it lends. A long stretch of input bytes that go out unchanged
// (most of a long line) skips the window: the sink gets it straight
// from the input. Whoever fills a window sums it (checksum.h), so that
// the proof of the rewrite costs the writing thread nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bytes.h"
#include "conversion.h"
#include "line_rules.h"

struct PipelineShape {
  unsigned converters = 0;  // threads beside the caller's
  size_t sliceSize = 0;     // input bytes a converter takes at a time
  size_t windowSize = 0;    // output bytes a converter hands over at a time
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

class Pipeline {
 public:
  // Starts the converters on the whole of in, which listing searches,
  // with every signal blocked in them. Fewer resources than the shape
  // asks for are no failure: with no memory for the converters or a
  // thread that cannot start, the caller converts alone.
  Pipeline(std::string_view in, Direction direction, const ListingSearch& listing, PipelineShape shape);
  ~Pipeline();  // stops the converters and waits for them
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The most stretches drain(unchanged, window, ...) hands the sink, for
  // a window of this size: what the proof makes room for before the
  // first write.
  size_t mostStretches(size_t unchanged, size_t window) const;

  // Hands sink the converted text from byte `unchanged` on, where
  // unchanged is at most firstChange(in, ...): the text before it is
  // in's own. Converting alone, the caller fills window, which must not
  // be empty, with it; the converters fill their own. False when the
  // sink said stop.
  bool drain(size_t unchanged, std::span<char> window, Sink& sink);

 private:
  struct Converter;  // a converter's thread and windows (pipeline.cpp)

  bool drainAlone(size_t unchanged, std::span<char> window, Sink& sink);
  void fillSlices(Converter& c);  // a converter's work
  void stop();

  std::string_view in_;
  Pass whole_;  // what every slice is cut from
  PipelineShape shape_;
  size_t slices_ = 0;
  Bytes storage_;                    // the converters, then their windows' bytes
  Converter* converters_ = nullptr;  // in storage_, shape_.converters of them
  unsigned started_ = 0;             // their threads
};
