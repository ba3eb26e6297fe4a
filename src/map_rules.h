// Rules about a whole gophermap rather than one of its lines: where the
// menu ends, and whether the map lists its folder. What a line becomes
// may depend on them (line_rules.h); the pass asks them (conversion.h).
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

// The end of a menu, for servers that read a lone "." as one: a line
// that is "." alone, its trailing CR and LF bytes set aside, after which
// the file holds nothing but spaces, CR and LF. velm copies it, and the
// blank lines after it too: built, they would put text after the ".",
// and the next run would build the "." as well. A "." before more text
// is a blank line of a map drawn with a margin of dots, and stays text.
// -d copies all these lines anyway.
//
// Where that "." begins in in, or in.size() when in has no such line.
// Looks back over the blank bytes at the end of in only.
inline size_t menuEnd(std::string_view in) {
  size_t at = in.size();
  while (at > 0 && (in[at - 1] == ' ' || in[at - 1] == '\r' || in[at - 1] == '\n'))
    --at;
  // in[at - 1], the last byte of another kind, must be a line's first,
  // and only CR bytes may follow it on that line.
  if (at == 0 || in[at - 1] != '.' || (at > 1 && in[at - 2] != '\n'))
    return in.size();
  for (size_t i = at; i < in.size() && in[i] != '\n'; ++i)
    if (in[i] == ' ')
      return in.size();
  return at - 1;
}

// Whether a map lists its folder: holds, anywhere, a line that
// isListing (line_rules.h). Only a line that would shape the listing
// asks, and most maps hold none: the map is searched when one first
// asks, once for all the threads that convert it. The map must outlive
// the search.
class ListingSearch {
 public:
  explicit ListingSearch(std::string_view in) : in_(in) {}
  bool found() const;

 private:
  std::string_view in_;
  mutable std::once_flag once_;
  mutable bool found_ = false;
};
