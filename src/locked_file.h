// The gophermap on disk: the one owner of its descriptor, from the
// checks before the first byte is read until it is closed. It decides
// what may be opened, takes the lock, reads the file whole and writes
// over it in place; what to write is the rewrite's business.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <sys/stat.h>

#include "failure.h"

class LockedFile {
 public:
  LockedFile() = default;
  ~LockedFile();  // puts the mode back if a write cleared it, then closes
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Opens path read-only and refuses what is not a regular file on a
  // real file system; only then gets write access to that same inode,
  // and the lock, which is held until the descriptor is closed. A file
  // that cannot be written is still opened: read() comes first, then
  // writable() tells.
  Failure open(const char* path);
  bool writable() const { return writable_; }

  // Reads the file whole, from its first byte, as it is now: the input
  // of the conversion, and what is put back if the rewrite fails.
  Failure read();
  std::string_view content() const { return {original_.get(), size_}; }

  // Whether the file's size or times are no longer those of the last
  // read: another program has written to it (without the lock).
  bool changedSinceRead() const;

  // The overwrite session: writes go over the old content, and what
  // they overwrote can be put back until the session ends.
  Failure beginOverwrite();  // the one check that needs a resource: a descriptor to close last
  bool writeAt(size_t at, std::string_view bytes);
  // Whether the file's length is what this session's writes explain,
  // so that cutting it loses nobody else's bytes.
  bool sizeAsWritten() const;
  bool cut(size_t size);
  // Ends the session: the mode back (when the writes cleared set-id
  // bits that velm may set again), then the close that reports a
  // delayed write error. False when either failed.
  bool finish();
  // Puts back the original bytes from `from` on over what was
  // overwritten, the original length and the mode; false when that
  // failed too.
  bool rollBack(size_t from);

 private:
  bool restoreMode();

  int fd_ = -1;
  bool writable_ = false;
  struct stat st_ {};  // as of the last read
  std::unique_ptr<char[]> original_;
  size_t size_ = 0;
  // The session: a second descriptor for the close check, how far the
  // writes went, and whether the length may have changed.
  int closeCheck_ = -1;
  size_t written_ = 0;          // one past the furthest byte written
  bool resized_ = false;        // the length may not be the original's
  bool modeMayGoBack_ = false;  // set-id bits velm may set again
  bool modeAtRisk_ = false;     // and the writes may have cleared them
};
