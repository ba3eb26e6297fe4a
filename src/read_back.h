// The proof that the file holds the new content from its first byte to
// its last. While the content is made, each stretch of it is handed
// over with its checksum, made where the bytes were made; then the file
// is read back: the stretches against their sums, and the bytes before
// the first stretch, which the rewrite left where they were, against
// the original in memory. A large file is read back on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "locked_file.h"

// Bytes [at, at + size) of the new content, and their checksum.
struct Stretch {
  size_t at = 0;
  size_t size = 0;
  uint64_t sum = 0;
};

// A stretch of the file and what its bytes must be: original's at the
// same offset, or bytes with the sum given.
struct Span {
  size_t at, size;
  uint64_t sum;
  bool original;
};

class ReadBack {
 public:
  // All the memory the proof will need is had before the file's first
  // write, by these two: then a reader thread that cannot be had leaves
  // its share to the caller's, and the read-back never fails for want
  // of memory.
  //
  // The caller's buffer, for reads of up to size bytes (128 KiB at
  // most); empty when it cannot be had. Until check(), the caller may
  // fill it as it likes: a writer that converts alone, as its window.
  std::span<char> haveBuffer(size_t size);
  // Room for up to `stretches` stretches, the first at or before
  // `unchanged`; false when it cannot be had.
  bool reserve(size_t unchanged, size_t stretches);

  // The next stretch: it begins where the one before ended, and the
  // first one within the original. False when there is no memory to
  // keep it, which reserve() has made room for.
  bool add(const Stretch& s);

  // Where the new content ends: the file's length once written.
  size_t end() const { return count_ == 0 ? 0 : spans().back().at + spans().back().size; }

  // Reads fd's bytes [0, end()) back: asExpected when they are
  // original's before the first stretch and each stretch's sum after;
  // changed when a byte differs or the file ends early; failed when a
  // read fails.
  Look check(int fd, std::string_view original) const;

 private:
  // A small map's spans and buffer are the object's own: most maps then
  // need no allocation at all, which costs musl's allocator several
  // system calls. A map converted alone reserves 35 stretches at most
  // while its window is twice its size (Pipeline::prepare), and its
  // unchanged start takes one span; the buffer is what a map of 4 KiB
  // reads back, and its window until then.
  static constexpr size_t fewSpans = 36;
  static constexpr size_t inPlace = size_t{8} << 10;

  // The unchanged start, then the stretches: count_ of them, in few_
  // while they fit there, else in many_.
  std::span<const Span> spans() const {
    return many_.empty() ? std::span<const Span>(few_, count_) : std::span<const Span>(many_);
  }
  size_t count_ = 0;
  Span few_[fewSpans];
  std::vector<Span> many_;
  // The caller's to read into: small_, or large_ for more than inPlace.
  size_t room_ = 0;
  mutable char small_[inPlace];
  Bytes large_;
};

// Whether fd's bytes from `from` to original's end are original's.
Look readsAsOriginal(int fd, std::string_view original, size_t from);
