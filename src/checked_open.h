// Opening the gophermap: read-only first, then the checks of what the
// path named, and only then write access to that same inode.
#pragma once

#include <sys/stat.h>

#include "failure.h"

struct CheckedOpen {
  Failure failure = Failure::none;
  int fd = -1;            // the caller's to close, when failure is none
  bool writable = false;  // fd is open read-write; otherwise read-only
  int spare = -1;         // when writable, a duplicate of fd, or -1; the caller's to close too
  struct stat st {};      // fd's file, as last looked at
};

// Refuses what is not a regular file on a real file system. A file that
// cannot be written is still opened, read-only.
CheckedOpen openChecked(const char* path);
