// Room for bytes that the caller fills: uninitialised, or null when
// there is not enough memory, so that a file too big for memory ends the
// run with a message rather than an abort. From malloc, not new: the
// C++ runtime's nothrow new throws and catches inside, and where even
// its reserve for exceptions could not be had at start-up, as under a
// tight memory limit, that throw ends the process. On Linux with another
// C library than glibc (musl), a mapping of their own instead (bytes.cpp).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

struct FreeBytes {
  size_t mapped = 0;  // the length of the mapping allocateBytes made for them; 0: malloc's
  void operator()(char* p) const;
};
using Bytes = std::unique_ptr<char[], FreeBytes>;

// How the pages of the room are had: now, for a caller that fills all
// of it, or each as it is first written, where most may never be.
enum class Pages { now, asWritten };

Bytes allocateBytes(size_t n, Pages pages = Pages::now);
