#include "map_rules.h"

#include "line_rules.h"

bool ListingSearch::found() const {
  // A * that begins a line, and only CR bytes after it on that line:
  // memchr goes over the map at the speed of memory.
  std::call_once(once_, [this] {
    for (size_t at = in_.find('*'); at != std::string_view::npos; at = in_.find('*', at + 1)) {
      if (at != 0 && in_[at - 1] != '\n')
        continue;
      size_t end = at + 1;
      while (end < in_.size() && in_[end] == '\r')
        ++end;
      // The line up to its CR bytes, and the byte after them, its LF or not.
      if (isListing(lineText(in_.substr(at, end + (end < in_.size()) - at)))) {
        found_ = true;
        return;
      }
    }
  });
  return found_;
}
