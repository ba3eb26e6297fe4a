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
  // Has, before the file's first write, all the memory the proof will
  // need: room for up to `stretches` stretches, the first at or before
  // `unchanged`, and a buffer for reads of up to `size` bytes. A
  // reader thread that cannot be had leaves its share to the caller's,
  // so that once this held, the read-back never fails for want of
  // memory. False when the memory cannot be had.
  bool reserve(size_t unchanged, size_t stretches, size_t size);

  // The next stretch: it begins where the one before ended, and the
  // first one within the original. False when there is no memory to
  // keep it, which reserve() has made room for.
  bool add(const Stretch& s);

  // Where the new content ends: the file's length once written.
  size_t end() const { return spans_.empty() ? 0 : spans_.back().at + spans_.back().size; }

  // Reads fd's bytes [0, end()) back: asExpected when they are
  // original's before the first stretch and each stretch's sum after;
  // changed when a byte differs or the file ends early; failed when a
  // read fails.
  Look check(int fd, std::string_view original) const;

 private:
  std::vector<Span> spans_;  // the unchanged start, then the stretches
  std::unique_ptr<char[]> buffer_;  // the caller's to read into
  size_t room_ = 0;
};

// Whether fd's bytes from `from` to original's end are original's.
Look readsAsOriginal(int fd, std::string_view original, size_t from);
