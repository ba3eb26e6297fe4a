// Gophermaps for the tests, each with its text and its built form.
#pragma once

#include <cstddef>
#include <string>

#include "thresholds.h"

namespace velm_test {

// Written out rather than taken from the sources, so that a change to
// what an info line ends with shows here. Defined here, not in maps.cpp,
// so that other files' constants may be built from them.
inline const std::string fields = "\tfalse\tnull.invalid\t1";

// A small map and its two forms, used across the files.
inline const std::string example = "Welcome\n\n1Link\t/sel\thost\t70\nBye";
inline const std::string exampleBuilt =
    "iWelcome" + fields + "\ni" + fields + "\n1Link\t/sel\thost\t70\niBye" + fields;
inline const std::string exampleText = "Welcome\n\n1Link\t/sel\thost\t70\nBye\n";

// The info line of text.
inline std::string info(const std::string& text) { return "i" + text + fields + "\n"; }

// A map of text lines without TAB or CR and some menu lines that do not
// begin with "i", ending in LF: its built form is easy to write down,
// and deconstructing that gives the text back.
struct TextMap {
  std::string text, built;
};

// A TextMap of at least atLeast bytes of text, and of at least
// builtAtLeast in its built form.
TextMap textMap(size_t atLeast, size_t builtAtLeast = 0);

// The least TextMap on which velm starts every thread it has: the
// converters for its text, the readers for its built form.
const TextMap& everyThreadMap();

// block, times over.
TextMap repeated(const TextMap& block, size_t times);

// A map that a row of a table names: a function that builds it when a
// test first asks for it, so that listing the tests builds none.
using LazyMap = const std::string& (*)();

// The LazyMap of one of the constant maps above.
template <const std::string& map>
const std::string& lazy() {
  return map;
}

inline constexpr size_t KiB = size_t{1} << 10, MiB = size_t{1} << 20;

// Sizes of text that put a map on one side or the other of the code's
// thresholds (thresholds.h). A map's built form is more than one and a
// half times its text, less than twice.
//
// Read back in two pieces.
inline constexpr size_t inTwoPieces = readBackPiece * 3 / 2;
// Converted on the writing thread alone, in several windows.
inline constexpr size_t alone = parallelFrom * 3 / 4;
// Just past the size that starts the converter threads.
inline constexpr size_t pastConverters = parallelFrom * 5 / 4;
// In several slices on the converters, and read back on threads.
inline constexpr size_t onThreads = parallelFrom * 9 / 4;
static_assert(onThreads * 3 / 2 >= readBackThreadsFrom);

// The map of at least `size` bytes, built when a test first asks for it,
// and its two forms as LazyMaps.
template <size_t size>
const TextMap& mapOf() {
  static const TextMap m = textMap(size);
  return m;
}
template <size_t size>
const std::string& textOf() {
  return mapOf<size>().text;
}
template <size_t size>
const std::string& builtOf() {
  return mapOf<size>().built;
}

// Three short lines of text, and its built form.
const std::string& smallText();
const std::string& smallBuilt();

// Maps whose start stays as it is: a MiB of lines built already, then
// the text of a map converted alone, and its built form; a menu line,
// then a line of text.
const std::string& builtStart();
const std::string& builtStartBuilt();
const std::string& menuThenText();

}  // namespace velm_test
