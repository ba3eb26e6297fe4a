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
  while (true) {
    size_t nl = in.find('\n');
    bool eof = nl == std::string_view::npos;
    std::string_view ln = in.substr(0, eof ? in.size() : nl + 1);
    switch (reference::ruleFor(direction, ln)) {
      case Rule::copy:
        out += ln;
        break;
      case Rule::toInfo:
        out += reference::infoLine(ln, eof);
        break;
      case Rule::toText:
        out += reference::textLine(ln);
        break;
    }
    if (eof)
      return out;
    in.remove_prefix(ln.size());
  }
}
