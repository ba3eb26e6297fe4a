// The conversion pass written the slow, obvious way: one line at a time,
// straight from the line rules. The tests and the fuzzer hold the real
// pass, which works a block at a time through a bounded window, to it.
#pragma once

#include <string>
#include <string_view>

#include "line_rules.h"

inline std::string convertLineByLine(std::string_view in, bool buildComments) {
  std::string out;
  while (true) {
    size_t nl = in.find('\n');
    bool eof = nl == std::string_view::npos;
    std::string_view ln = in.substr(0, eof ? in.size() : nl + 1);
    switch (ruleFor(buildComments, ln)) {
      case Rule::copy:
        out += ln;
        break;
      case Rule::comment:
        out += buildComment(ln, eof);
        break;
      case Rule::text:
        out += deconstructComment(ln);
        break;
    }
    if (eof)
      return out;
    in.remove_prefix(ln.size());
  }
}
