// Opening the gophermap: a look at the path that opens nothing, then one
// open for reading and writing, whose descriptor must be the file looked
// at.
#pragma once

#include <sys/stat.h>

#include "failure.h"

struct CheckedOpen {
  Failure failure = Failure::none;
  int fd = -1;            // the caller's to close, when failure is none; never 0, 1 or 2
  bool writable = false;  // fd is open read-write; otherwise read-only
  int spare = -1;         // when writable, a duplicate of fd; the caller's to close too
  struct stat st {};      // fd's file, as last looked at
};

// Refuses what is not a regular file on a real file system before
// opening anything. A file that cannot be written is still opened,
// read-only. Where the caller left a standard stream closed, it gets
// /dev/null before the map is held open, so that nothing meant for it
// can reach the map.
CheckedOpen openChecked(const char* path);
