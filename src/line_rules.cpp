/*
 * Picks a line's rule from its first byte and its TABs, counted no further than menuTabs, and
 * builds the new text for either direction.
 */
#include "line_rules.h"

#include <algorithm>

bool isMenuLine(std::string_view ln) {
  unsigned tabs = 0;
  for (size_t at = ln.find('\t'); at != std::string_view::npos && tabs < menuTabs; at = ln.find('\t', at + 1))
    ++tabs;
  return isMenuLine(tabs, ln.empty() ? '\0' : ln[0]);
}

Rule ruleFor(bool buildComments, std::string_view ln) {
  return ruleFor(buildComments, isMenuLine(ln) ? menuTabs : 0, ln.empty() ? '\0' : ln[0]);
}

std::string buildComment(std::string_view ln, bool eof) {
  if (eof && ln.empty())
    return {};
  while (!ln.empty() && (ln.back() == '\n' || ln.back() == '\r'))
    ln.remove_suffix(1);
  std::string out = "i";
  out.reserve(ln.size() + commentGrowth);
  unsigned column = 0;
  for (char c : ln) {
    // Spaces run to the next tab stop, at least one: a TAB at column 2 gives six, at column 8
    // eight.
    if (c == '\t') {
      do
        out += ' ';
      while (++column % tabWidth != 0);
    } else {
      out += c;
      column += takesColumn(c);
    }
  }
  out += eof ? commentSuffix : commentEnd;
  return out;
}

std::string deconstructComment(std::string_view ln) {
  std::string_view shown = ln.substr(0, ln.find('\t'));
  // Drops the first byte; min keeps substr from throwing when shown is empty.
  std::string out(shown.substr(std::min<size_t>(shown.size(), 1)));
  out += '\n';
  return out;
}
