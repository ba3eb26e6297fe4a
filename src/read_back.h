// The proof that the file holds the new content from its first byte to
// its last. While the content is made, each stretch of it is handed
// over with its checksum, made where the bytes were made; then the file
// is read back: the stretches against their sums, and the bytes before
// the first stretch, which the rewrite left where they were, against
// the original in memory. A large file is read back on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bytes.h"
#include "locked_file.h"
#include "thresholds.h"

// Bytes [at, at + size) of the new content, and their checksum.
struct Stretch {
  size_t at = 0;
  size_t size = 0;
  uint64_t sum = 0;
};

class ReadBack {
 public:
  // All the memory the proof will need is had before the file's first
  // write, by these two: then a reader thread that cannot be had leaves
  // its share to the caller's, and the read-back never fails for want
  // of memory.
  //
  // The caller's buffer, for reads of up to size bytes (a read-back
  // piece at most); empty when it cannot be had. Until check(), the
  // caller may fill it as it likes: a writer that converts alone, as its
  // window.
  std::span<char> reserveBuffer(size_t size);
  // Room for up to `stretches` stretches, the first at or before
  // `unchanged`; false when it cannot be had.
  bool reserve(size_t unchanged, size_t stretches);

  // The next stretch: it begins where the one before ended, and the
  // first one within the original. False when there is no room left to
  // keep it: more stretches than reserve() was told of.
  bool add(const Stretch& s);

  // Where the new content ends: the file's length once written.
  size_t end() const { return end_; }

  // Reads fd's bytes [0, end()) back: asExpected when they are
  // original's before the first stretch and each stretch's sum after;
  // changed when a byte differs or the file ends early; failed when a
  // read fails.
  Look check(int fd, std::string_view original) const;

 private:
  // The spans to read back: the unchanged start, cut in pieces that can
  // be shared out, then the stretches. In place for a small map, in
  // many_ where reserve() had more room.
  const Stretch* spans() const {
    return many_ != nullptr ? reinterpret_cast<const Stretch*>(many_.get()) : few_;
  }
  size_t count_ = 0, originals_ = 0;  // spans, and of them the unchanged start's
  size_t spansRoom_ = fewSpans;       // spans that there is room for
  size_t end_ = 0;
  Stretch few_[fewSpans];
  Bytes many_;
  // The caller's to read into: small_, or large_ for more than fits.
  size_t room_ = 0;
  mutable char small_[bufferInPlace];
  Bytes large_;
};

// Whether fd's bytes from `from` to original's end are original's.
Look readsAsOriginal(int fd, std::string_view original, size_t from);
