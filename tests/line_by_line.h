// The conversion pass written the slow, obvious way: one line at a time,
// straight from the reference rules. The tests and the fuzzer hold the
// real pass, which works a block at a time through a bounded window, to
// it.
#pragma once

#include <string>
#include <string_view>

#include "reference_rules.h"

inline std::string convertLineByLine(std::string_view in, Direction direction) {
  std::string out;
  bool ended = false;  // past the "." that ends the menu: what follows is blank, and copied
  const bool listed = reference::holdsListing(in);
  for (size_t at = 0;;) {
    size_t nl = in.find('\n', at);
    bool eof = nl == std::string_view::npos;
    std::string_view ln = in.substr(at, eof ? std::string_view::npos : nl + 1 - at);
    reference::Place place{listed, in.substr(at + ln.size())};
    switch (ended ? Rule::copy : reference::ruleFor(direction, ln, place)) {
      case Rule::copy:
        out += ln;
        break;
      case Rule::toInfo:
        out += reference::infoLine(ln, eof);
        break;
      case Rule::toText:
        out += reference::textLine(ln);
        break;
      case Rule::refill:
        out += reference::refilled(ln, eof);
        break;
    }
    ended = ended || reference::endsMenu(ln, place);
    if (eof)
      return out;
    at += ln.size();
  }
}
