// The sizes at which velm changes how it works on a map. Those that
// hang together are checked against each other here or where they are
// used, and the tests take the sizes of their maps from them.
#pragma once

#include <cstddef>

// A map of up to this size is converted without an allocation, which
// costs musl's allocator several system calls: its bytes, its window,
// which is the read-back's buffer too, and the proof's spans are all
// within the objects of the rewrite.
inline constexpr size_t smallMap = size_t{4} << 10;

// The file's bytes held in the LockedFile itself: a small map, with the
// spare byte that lets a read see the end.
inline constexpr size_t fileInPlace = size_t{8} << 10;
static_assert(fileInPlace > smallMap);

// The window of a writer that converts alone is about twice the input,
// which takes most maps in one write; no less than this, so that a
// small map's TABs to expand take one write too, and no more than a
// read-back piece, since it is the read-back's buffer.
inline constexpr size_t aloneLeast = size_t{4} << 10;

// The file is read back in pieces of at most this size: small enough to
// stay in the cache while they are compared or summed, large enough that
// the calls cost little. A file no longer than that takes one read.
inline constexpr size_t readBackPiece = size_t{128} << 10;

// The read-back's buffer held in the ReadBack itself: a small map's
// window, twice its size.
inline constexpr size_t bufferInPlace = 2 * smallMap;
static_assert(aloneLeast <= bufferInPlace && bufferInPlace <= readBackPiece);

// The proof's spans held in the ReadBack itself: a small map's unchanged
// start and its stretches (pipeline.cpp checks that they fit).
inline constexpr size_t fewSpans = 36;

// From this input size on, converters beside the writing thread pay for
// their start. Below it the writer converts alone through a small
// window: each new page of a window costs a fault, and a small file
// gains nothing from a big one.
inline constexpr size_t parallelFrom = size_t{4} << 20;

// From this length of the new content on, the file is read back on
// threads beside the caller's.
inline constexpr size_t readBackThreadsFrom = size_t{8} << 20;
