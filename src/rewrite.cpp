#include "rewrite.h"

#include <optional>
#include <string_view>

#include "conversion.h"
#include "held_signals.h"
#include "locked_file.h"
#include "pipeline.h"

namespace {

// From this size on, converters beside the writing thread pay for
// their start. Below it the writer converts alone through a small
// window: each new page of a window costs a fault, and a small file
// gains nothing from a big one. Chosen by measurement (bench/).
constexpr size_t parallelFrom = size_t{4} << 20;

PipelineShape shapeFor(size_t size) {
  if (size < parallelFrom)
    return {0, 0, size_t{128} << 10};
  return {3, size_t{512} << 10, size_t{1} << 20};
}

// How often the file is read again when another program keeps writing
// to it, before velm gives up without writing.
constexpr unsigned maxReads = 3;

// Writes the converted text over the file, in order, from `at` on, and
// notes when the file's length is no longer what these writes explain:
// another program wrote to it, and a later window may be going over its
// bytes.
struct FileSink final : Sink {
  FileSink(LockedFile& file, size_t at) : file(file), at(at) {}
  bool put(std::string_view bytes) override {
    if (!file.writeAt(at, bytes))
      return false;
    at += bytes.size();
    changed = changed || !file.sizeAsWritten();
    return true;
  }
  LockedFile& file;
  size_t at;
  bool changed = false;
};

// One try; nothing when the file changed since it was read, before a
// byte was written.
std::optional<Failure> rewriteOnce(LockedFile& file, Direction direction) {
  std::string_view in = file.content();
  PipelineShape shape = shapeFor(in.size());
  // A small file is searched for its first change before anything
  // else; a large one while the converters start on it, since the first
  // change is usually near the start and the search may be long.
  size_t unchanged = shape.converters == 0 ? firstChange(in, direction) : 0;
  if (unchanged == in.size())
    return Failure::none;  // not a byte to change: the file keeps its times too
  Pipeline pipeline(in, direction, shape);
  if (shape.converters != 0 && (unchanged = firstChange(in, direction)) == in.size())
    return Failure::none;
  if (file.changedSinceRead())
    return std::nullopt;
  if (Failure f = file.beginOverwrite(); f != Failure::none)
    return f;

  HeldSignals held;
  FileSink sink(file, unchanged);
  bool ok = pipeline.drain(unchanged, sink);
  // Bytes past the new end are cut, unless they may be somebody else's.
  if (ok && (sink.changed || !file.sizeAsWritten())) {
    file.finish();
    return Failure::changed;
  }
  ok = ok && (sink.at >= in.size() || file.cut(sink.at));
  ok = ok && file.finish();
  if (ok)
    return Failure::none;
  return file.rollBack(unchanged) ? Failure::write : Failure::restore;
}

}  // namespace

Failure rewrite(LockedFile& file, Direction direction) {
  for (unsigned reads = 1;; ++reads) {
    if (std::optional<Failure> result = rewriteOnce(file, direction))
      return *result;
    if (reads == maxReads)
      return Failure::changed;
    if (Failure f = file.read(); f != Failure::none)
      return f;
  }
}
