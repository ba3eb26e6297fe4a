#include "rewrite.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "conversion.h"
#include "held_signals.h"
#include "locked_file.h"
#include "map_rules.h"
#include "overwrite.h"
#include "pipeline.h"
#include "read_back.h"
#include "thread.h"
#include "thresholds.h"

namespace {

// How often the file is read again when another program keeps writing
// to it, before velm gives up without writing.
constexpr unsigned maxReads = 3;

// The converted text, in order, into the overwrite, and each stretch's
// sum into the proof that the file holds it.
struct OverwriteSink final : Sink {
  OverwriteSink(Overwrite& session, ReadBack& proof) : session(session), proof(proof) {}
  bool put(std::string_view stretch, uint64_t sum, size_t same) override {
    // The `same` bytes lie just before where the session writes next.
    return proof.add({session.position() - same, stretch.size(), sum}) && session.write(stretch.substr(same));
  }
  Overwrite& session;
  ReadBack& proof;
};

// What one try came to: a failure or none, or a file that another
// program changed before a byte was written, to be read again, or
// memory enough for the rest only without converters.
struct Try {
  Failure failure = Failure::none;
  bool readAgain = false;
  bool retryWithoutConverters = false;

  static Try again() { return {Failure::none, true}; }
  static Try withoutConverters() { return {Failure::none, false, true}; }
};

Try rewriteOnce(LockedFile& file, Direction direction, bool withConverters) {
  std::string_view in = file.content();
  // One search for a listing, which the converters and the search for
  // the first change share.
  ListingSearch listing(in);
  // Converters, where the size calls for them, start on the content
  // while the first change is searched for: usually near the start, the
  // search may still be long. Their windows and stacks are had only
  // where they fit.
  PipelineShape shape = withConverters ? shapeFor(in.size()) : PipelineShape{};
  Pipeline pipeline(in, direction, listing, shape);
  size_t unchanged = firstChange(in, direction, listing);
  if (unchanged == in.size())
    return {};  // not a byte to change: the file keeps its times too

  // Whatever the rest needs of memory is had here, before the first
  // write, which want of it could then only undo: the proof's buffer,
  // which is the window too should the writing thread convert alone,
  // and room for the stretches the pipeline hands the proof. About
  // twice the input takes most maps in one window. Without it the file
  // is as big for velm's memory as when it cannot be read whole; but
  // where the converters left too little, the writing thread tries
  // again alone.
  ReadBack proof;
  std::span<char> window = proof.reserveBuffer(std::max(aloneLeast, std::min(in.size(), SIZE_MAX / 2) * 2));
  if (window.empty() || !proof.reserve(unchanged, pipeline.mostStretches(unchanged, window.size())))
    return shape.converters != 0 ? Try::withoutConverters() : Try{Failure::read};

  // Held until the session has ended, rolled back or not.
  HeldSignals held;
  Overwrite session(file, unchanged);
  if (Failure f = session.begin(); f != Failure::none)
    return {f};
  OverwriteSink sink(session, proof);
  if (!pipeline.drain(unchanged, window, sink))
    return session.changedBeforeWriting() ? Try::again() : Try{session.rollBack()};
  return {session.commit(proof)};
}

// What rewrite() does once the stack limit leaves room: its frames hold
// a small map's bytes and buffers in place.
[[gnu::noinline]] Failure rewriteWithinLimit(const char* path, Direction direction) {
  LockedFile file;
  if (Failure f = file.open(path); f != Failure::none)
    return f;
  if (Failure f = file.read(); f != Failure::none)
    return f;
  if (!file.writable())
    return Failure::openForWriting;
  bool withConverters = true;
  for (unsigned reads = 1;;) {
    Try result = rewriteOnce(file, direction, withConverters);
    if (result.retryWithoutConverters) {
      withConverters = false;
      continue;
    }
    if (!result.readAgain)
      return result.failure;
    if (reads == maxReads)
      return Failure::changed;
    if (Failure f = file.read(); f != Failure::none)
      return f;
    ++reads;
  }
}

}  // namespace

Failure rewrite(const char* path, Direction direction) {
  if (!enoughStack())
    return Failure::openForWriting;
  return rewriteWithinLimit(path, direction);
}
