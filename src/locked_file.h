// The gophermap on disk: the one owner of its descriptors, from the
// checks before the first byte is read until they are closed, which
// lets go of the lock. It opens the file, takes the lock and reads the
// file whole; writing over it in place is an Overwrite's, proving it a
// ReadBack's.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <sys/stat.h>

#include "bytes.h"
#include "failure.h"
#include "thresholds.h"

// What a look at the file found: what velm expects, a change another
// program made, or nothing, when the look itself failed.
enum class Look { asExpected, changed, failed };

class LockedFile {
 public:
  LockedFile() = default;
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Refuses what is not a regular file on a real file system before
  // opening it, then opens it for reading and writing and takes the
  // lock, which is held until the descriptor is closed. A file that
  // cannot be written is still opened, read-only: read() comes first,
  // then writable() tells.
  Failure open(const char* path);
  bool writable() const { return writable_; }

  // Reads the file whole, from its first byte, as it is now: the input
  // of the conversion, and what is put back if the rewrite fails.
  Failure read();
  std::string_view content() const { return {original_, size_}; }

  // Whether the file's size and times are still those of the last read,
  // or another program has written to it (without the lock) since.
  Look sinceRead() const;

  // The descriptor, open for reading and writing when writable().
  int descriptor() const { return fd_; }
  // The file as the last read found it: its mode and owner.
  const struct stat& asRead() const { return st_; }

  // Closes a duplicate of the descriptor, which reports a delayed write
  // error as closing the file would, while the file stays open to put
  // the original back. False when the close failed or no duplicate could
  // be had.
  bool closeCheck();

 private:
  int fd_ = -1;
  int spare_ = -1;  // a duplicate of fd_, made at the open, for the first closeCheck
  bool writable_ = false;
  bool looked_ = false;  // st_ is a look taken since the last read, for the next one
  struct stat st_ {};    // as of the last read
  // A small file is read into the object itself: most maps then need no
  // allocation at all, which costs musl's allocator several system calls.
  char small_[fileInPlace];
  Bytes large_;
  char* original_ = nullptr;  // small_, or large_'s bytes
  size_t size_ = 0;
};
