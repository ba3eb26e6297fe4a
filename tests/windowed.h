// The pass driven as its users drive it: through a window of a given
// size, slice by slice or whole. The tests and the pass fuzzer share it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "conversion.h"
#include "map_rules.h"

// Converts in into out through a window of exactly `window` bytes, so
// that AddressSanitizer sees any write past it; slice by slice when
// slice is not 0, with one slice more than in needs, which must give
// nothing. False when a call of fillWindow other than a pass's last
// came up short of the window.
inline bool convertThroughWindows(std::string& out, std::string_view in, Direction direction, size_t window,
                                  size_t slice) {
  auto buf = std::make_unique<char[]>(window);
  out.clear();
  bool full = true;
  size_t slices = slice == 0 ? 1 : (in.size() + slice - 1) / slice + 1;
  const ListingSearch listing(in);
  const Pass whole = wholePass(in, direction, listing);
  for (size_t k = 0; k < slices; ++k) {
    Pass pass = slice == 0 ? whole : slicePass(whole, k, slice);
    while (!pass.done()) {
      size_t n = fillWindow(pass, buf.get(), window);
      full = full && (n == window || pass.done());
      out.append(buf.get(), n);
    }
  }
  return full;
}
