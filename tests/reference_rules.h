// The line rules written the slow, obvious way, from the description of
// a gophermap line rather than from the pass's bookkeeping: the tests
// and the fuzzers hold the real rules and the real pass to them.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "line_rules.h"

namespace reference {

inline std::vector<std::string_view> fieldsOf(std::string_view ln) {
  std::vector<std::string_view> fields;
  for (size_t at; (at = ln.find('\t')) != std::string_view::npos; ln.remove_prefix(at + 1))
    fields.push_back(ln.substr(0, at));
  fields.push_back(ln);
  return fields;
}

inline std::string_view withoutLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Nothing, or digits with spaces around them.
inline bool portOk(std::string_view port) {
  if (port.empty())
    return true;
  std::string_view digits = port.substr(
      port.find_first_not_of(' ') == std::string_view::npos ? port.size() : port.find_first_not_of(' '));
  while (!digits.empty() && digits.back() == ' ')
    digits.remove_suffix(1);
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Three TABs or more after an item type, which no TAB is; and a port.
// Apart on purpose from src/line_rules.h and from fuzz/pass_fuzz.cpp's
// menuByHand.
inline bool isMenuLine(std::string_view ln) {
  std::vector<std::string_view> fields = fieldsOf(ln);
  size_t tabs = fields.size() - 1;
  if (tabs < 3 || fields[0].empty())
    return false;
  return portOk(tabs == 3 ? withoutLineEnd(fields[3]) : fields[3]);
}

// One or two TABs after an item type: a link whose server fills in
// the rest. The types as in src/line_rules.h, tests/line_rules_test.cpp,
// fuzz/pass_fuzz.cpp and bench/bench.py, written out here on purpose.
inline bool isShortLink(std::string_view ln) {
  size_t tabs = fieldsOf(ln).size() - 1;
  return (tabs == 1 || tabs == 2) && std::string_view("0123456789+TgIhis:;<dpPcM").find(ln[0]) != std::string_view::npos;
}

// Where a line stands in its file: whether the file lists its folder
// (holdsListing), and what follows the line.
struct Place {
  bool listed;
  std::string_view after;
};

// A line among others, with text after it, in a map without a listing.
inline constexpr Place amongOthers{false, "text\n"};

// Whether a map holds a line without TAB that is "*" once its CR and LF
// bytes at the end are gone: the listing of its folder. Line by line.
inline bool holdsListing(std::string_view map) {
  for (size_t at = 0; at < map.size();) {
    size_t nl = map.find('\n', at);
    std::string_view ln = map.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - at);
    if (withoutLineEnd(ln) == "*")
      return true;
    at += ln.size();
  }
  return false;
}

// ":", then an extension of a byte or more without space or "=", then
// "=" and a single byte that is no space.
inline bool setsAType(std::string_view text) {
  if (text.size() < 4 || text[0] != ':' || text[text.size() - 2] != '=' || text.back() == ' ')
    return false;
  std::string_view extension = text.substr(1, text.size() - 3);
  return extension.find_first_of(" =") == std::string_view::npos;
}

// What a gophernicus-style server reads as its own: a comment, whatever
// it holds; and on a line without TAB, once its CR and LF bytes at the
// end are gone, a title on any line, = before a name, *, ~ or % alone;
// and in a map that lists its folder, - before a byte that is neither
// space nor -, or an extension's type. Apart on purpose from
// src/line_rules.h and from fuzz/pass_fuzz.cpp's directiveByHand.
inline bool isDirective(std::string_view ln, Place place) {
  if (ln.empty())
    return false;
  if (ln[0] == '#')
    return true;
  if (ln.find('\t') != std::string_view::npos)
    return false;
  std::string_view text = withoutLineEnd(ln);
  bool shapesListing = (text.size() >= 2 && text[0] == '-' && text[1] != ' ' && text[1] != '-') || setsAType(text);
  return ln[0] == '!' || (text.size() >= 2 && text[0] == '=' && text[1] != '=' && text[1] != ' ') ||
         text == "*" || text == "~" || text == "%" || (place.listed && shapesListing);
}

// A "." alone, the last thing in the file but blank lines: the end of
// the menu. The blank lines after it are the caller's business. Apart on
// purpose from src/map_rules.cpp's menuEnd and from fuzz/pass_fuzz.cpp's
// directiveByHand.
inline bool endsMenu(std::string_view ln, Place place) {
  return withoutLineEnd(ln) == "." && place.after.find_first_not_of(" \r\n") == std::string_view::npos;
}

// An info line that shows nothing and points nowhere: before its first
// TAB "i" and spaces, then a selector of spaces, the last field without
// its line end. Apart on purpose from src/line_rules.h and from
// fuzz/pass_fuzz.cpp's emptyInfoByHand.
inline bool isEmptyInfo(std::string_view ln) {
  std::vector<std::string_view> fields = fieldsOf(ln);
  if (ln.empty() || ln[0] != 'i' || fields.size() < 2)
    return false;
  std::string_view selector = fields.size() == 2 ? withoutLineEnd(fields[1]) : fields[1];
  auto spaces = [](std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; };
  return spaces(fields[0].substr(1)) && spaces(selector);
}

inline Rule ruleFor(Direction direction, std::string_view ln, Place place = amongOthers) {
  bool menu = isMenuLine(ln);
  if (direction == Direction::toText)
    return menu && ln[0] == 'i' ? Rule::toText : Rule::copy;
  if (isDirective(ln, place) || endsMenu(ln, place))
    return Rule::copy;
  if (!menu && !isShortLink(ln))
    return Rule::toInfo;
  return isEmptyInfo(ln) ? Rule::refill : Rule::copy;
}

// A text line as an info line, its TABs expanded into spaces so that
// it keeps exactly four fields. eof is true for the last read of the
// input: an empty remainder then yields nothing, and any other
// remainder an info line without LF.
inline std::string infoLine(std::string_view ln, bool eof) {
  if (eof && ln.empty())
    return {};
  ln = withoutLineEnd(ln);
  std::string out = "i";
  unsigned column = 0;
  for (char c : ln) {
    if (c == '\t') {
      do
        out += ' ';
      while (++column % tabWidth != 0);
    } else {
      out += c;
      // One column a UTF-8 character: bytes that continue one take none.
      column += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
  }
  out += infoFields;
  if (!eof)
    out += '\n';
  return out;
}

// An empty info line written again: "i", its display text and the
// fields, and an LF unless eof.
inline std::string refilled(std::string_view ln, bool eof) {
  std::string out = "i";
  out += fieldsOf(ln)[0].substr(1);
  out += infoFields;
  if (!eof)
    out += '\n';
  return out;
}

// An info line as text: its display text and LF.
inline std::string textLine(std::string_view ln) {
  std::string_view shown = ln.substr(0, ln.find('\t'));
  std::string out(shown.substr(std::min<size_t>(shown.size(), 1)));
  out += '\n';
  return out;
}

}  // namespace reference
