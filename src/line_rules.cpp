#include "line_rules.h"

#include <cstring>

bool isMenuLine(std::string_view ln) {
  const char* p = ln.data();
  const char* end = p + ln.size();
  int tabs = 0;
  while (tabs < 4) {
    p = static_cast<const char*>(std::memchr(p, '\t', end - p));
    if (p == nullptr)
      break;
    ++tabs;
    ++p;
  }
  // Three TABs need a byte before the first one; with four, the second
  // one always has a byte before it.
  return tabs == 4 || (tabs == 3 && ln[0] != '\t');
}

void appendComment(std::string& out, std::string_view ln, bool eof) {
  if (eof && ln.empty())
    return;
  size_t n = ln.size();
  while (n > 0 && (ln[n - 1] == '\n' || ln[n - 1] == '\r'))
    --n;
  out += 'i';
  out.append(ln.data(), n);
  out += commentSuffix;
  if (!eof)
    out += '\n';
}

void appendText(std::string& out, std::string_view ln) {
  std::string_view shown = ln.substr(0, ln.find('\t'));
  if (shown.size() > 1)
    out.append(shown.data() + 1, shown.size() - 1);
  out += '\n';
}

std::string buildComment(std::string_view ln, bool eof) {
  std::string out;
  out.reserve(ln.size() + 1 + commentSuffix.size() + 1);
  appendComment(out, ln, eof);
  return out;
}

std::string deconstructComment(std::string_view ln) {
  std::string out;
  appendText(out, ln);
  return out;
}
