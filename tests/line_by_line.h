// The conversion pass written the slow, obvious way: one line at a time,
// straight from the line rules. The tests and the fuzzer hold the real
// pass, which works a block at a time, to it.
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
    bool menu = isMenuLine(ln);
    if (buildComments)
      out += menu ? std::string(ln) : buildComment(ln, eof);
    else
      out += menu && ln[0] == 'i' ? deconstructComment(ln) : std::string(ln);
    if (eof)
      return out;
    in.remove_prefix(ln.size());
  }
}
