#include "line_rules.h"

#include <cstring>

// Three TABs need a byte before the first one; with four, the second
// one always has a byte before it. Counting can stop at four.
bool isMenuLine(std::string_view ln) {
  const char* p = ln.data();
  const char* end = p + ln.size();
  int tabs = 0;
  while (tabs < 4 && p != end) {
    p = static_cast<const char*>(std::memchr(p, '\t', end - p));
    if (p == nullptr)
      break;
    ++tabs;
    ++p;
  }
  return menuLineByTabs(tabs, tabs > 0 ? ln[0] : '\0');
}

static char* put(char* out, std::string_view s) {
  if (!s.empty())  // an empty view may hold a null pointer
    std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

char* putComment(char* out, std::string_view ln, bool eof) {
  if (eof && ln.empty())
    return out;
  while (!ln.empty() && (ln.back() == '\n' || ln.back() == '\r'))
    ln.remove_suffix(1);
  *out++ = 'i';
  out = put(out, ln);
  // Always copy the whole end, LF included, and step back over the LF
  // at the end of the input: a fixed-size copy is a few moves.
  std::memcpy(out, commentEnd.data(), commentEnd.size());
  return out + (eof ? commentSuffix.size() : commentEnd.size());
}

char* putText(char* out, std::string_view ln) {
  std::string_view shown = ln.substr(0, ln.find('\t'));
  if (shown.size() > 1)
    out = put(out, shown.substr(1));
  *out++ = '\n';
  return out;
}

// Both are sized once for their longest result, then cut to fit.
std::string buildComment(std::string_view ln, bool eof) {
  std::string out(ruleRoom(ln.size()), '\0');
  out.resize(putComment(out.data(), ln, eof) - out.data());
  return out;
}

std::string deconstructComment(std::string_view ln) {
  std::string out(ruleRoom(ln.size()), '\0');
  out.resize(putText(out.data(), ln) - out.data());
  return out;
}
