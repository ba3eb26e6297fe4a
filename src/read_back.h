// The proof that the file holds the new content from its first byte to
// its last. While the content is made, each stretch of it is handed
// over with its checksum, made where the bytes were made; then the file
// is read back: the stretches against their sums, and the bytes before
// the first stretch, which the rewrite left where they were, against
// the original in memory. A large file is read back on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "locked_file.h"

// Bytes [at, at + size) of the new content, and their checksum.
struct Stretch {
  size_t at = 0;
  size_t size = 0;
  uint64_t sum = 0;
};

class ReadBack {
 public:
  // The next stretch: it begins where the one before ended, and the
  // first one within the original. False when there is no memory to
  // keep it.
  bool add(const Stretch& s);

  // Where the new content ends: the file's length once written.
  size_t end() const { return stretches_.empty() ? 0 : stretches_.back().at + stretches_.back().size; }

  // Reads fd's bytes [0, end()) back: asExpected when they are
  // original's before the first stretch and each stretch's sum after;
  // changed when a byte differs or the file ends early; failed when a
  // read fails or there is no memory to read into.
  Look check(int fd, std::string_view original) const;

 private:
  std::vector<Stretch> stretches_;
};

// Whether fd's bytes from `from` to original's end are original's.
Look readsAsOriginal(int fd, std::string_view original, size_t from);
