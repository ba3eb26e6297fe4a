// The file side: opening and reading a gophermap, rewriting it in place
// through the one descriptor it was opened with, and putting the
// original back when the rewrite fails. Nothing here prints or exits;
// each step says what failed.
#pragma once

#include <cstddef>
#include <memory>

#include <sys/stat.h>

enum class Failure {
  none,
  openForReading,  // missing, unreadable, or not a regular file on a real file system
  read,            // a read error, or no memory for the file
  openForWriting,  // read, but not writable, or the lock could not be had
  write,           // the rewrite failed and the original is back
  restore,         // the rewrite failed and so did putting the original back
};

struct Gophermap {
  int fd = -1;
  bool writable = false;
  struct stat st {};
  // The bytes as read: the input of the conversion, and what is put
  // back if the rewrite fails.
  std::unique_ptr<char[]> original;
  size_t size = 0;
};

// Opens path once, read-write where it may, locks it against other runs
// and reads it whole. Fails with openForWriting only after the read.
Failure readFile(const char* path, Gophermap& map);

// Converts the file in the direction given and writes the result over
// it, from the first line that changes; a conversion that changes
// nothing writes nothing. Signals that would end the process are held
// until the file holds either its new content or its old one.
Failure writeFile(Gophermap& map, bool buildComments);
