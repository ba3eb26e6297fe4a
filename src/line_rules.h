// Rules for single gophermap lines. A line is every byte up to and
// including its LF, or the bytes after the last LF of a file. These
// rules know nothing about files or flags, but whether the file lists
// its folder: the scan finds a line's TABs, ruleOf says what the line
// becomes, and the writer does it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "byte_mask.h"

// toInfo, velm's default: plain text becomes info lines. toText, -d:
// info lines become plain text again.
enum class Direction { toInfo, toText };

// What follows the display text of an info line: selector, host and
// port. The host is under .invalid so it can never name a real server.
inline constexpr std::string_view infoFieldsAndLF = "\tfalse\tnull.invalid\t1\n";
inline constexpr std::string_view infoFields = infoFieldsAndLF.substr(0, infoFieldsAndLF.size() - 1);

// The most an info line outgrows a text line without TABs by: the "i"
// in front and the fields after it.
inline constexpr size_t infoGrowth = 1 + infoFieldsAndLF.size();

// Display text is laid out in columns of this width, as expand(1) does.
inline constexpr unsigned tabWidth = 8;

// The display columns s takes: one a UTF-8 character, so the bytes
// 0x80 to 0xBF, which continue a character, take none. Modulo 2^32 is
// enough for the width of a TAB, which depends on the column modulo
// tabWidth.
inline unsigned columnsOf(std::string_view s) {
  return static_cast<unsigned>(s.size() - countMasked(s.data(), s.size(), 0xC0, 0x80));
}

// The TABs of a menu item: those that end its display text, selector
// and host.
inline constexpr unsigned itemTabs = 3;

// A line's TABs matter up to this many: an item's, and the one that may
// end its port.
inline constexpr unsigned menuTabs = itemTabs + 1;

// A port a server can use: digits, with spaces around them or not. An
// empty field is one too, since servers fill empty fields in.
constexpr bool isPort(std::string_view field) {
  const char *p = field.data(), *end = p + field.size();
  if (p == end)
    return true;
  while (p != end && *p == ' ')
    ++p;
  const char* digits = p;
  while (p != end && static_cast<unsigned char>(*p - '0') < 10)
    ++p;
  if (p == digits)
    return false;
  while (p != end && *p == ' ')
    ++p;
  return p == end;
}

// The port field of a line with at least three TABs: what follows the
// third TAB, up to the fourth one or to the line's trailing CR and LF
// bytes. thirdTab is the offset of the third TAB when the line has
// exactly three; with more, which is rare, they are found here.
// Kept out of line: it is rare, and inlined into the scan it would crowd
// the common case's registers.
#if defined(__GNUC__)
[[gnu::noinline]]
#endif
constexpr std::string_view portAfterFourTabs(std::string_view line) {
  size_t third = line.find('\t', line.find('\t', line.find('\t') + 1) + 1);
  return line.substr(third + 1, line.find('\t', third + 1) - third - 1);
}

constexpr std::string_view portField(std::string_view line, unsigned tabs, size_t thirdTab) {
  if (tabs != itemTabs)
    return portAfterFourTabs(line);
  // An LF can only be the last byte.
  size_t to = line.size() - (line.back() == '\n');
  while (to > thirdTab + 1 && line[to - 1] == '\r')
    --to;
  return line.substr(thirdTab + 1, to - thirdTab - 1);
}

// A menu line holds three TABs or more after a first byte that is not
// one, its item type, and a port in the field after the third: a table
// of text with three TABs is no menu, nor is ASCII art drawn with TABs
// from the start of the line, and served as one either would break the
// page.
// Written again, apart on purpose: tests/reference_rules.h and
// fuzz/pass_fuzz.cpp.
constexpr bool isMenuLine(std::string_view line, unsigned tabs, size_t thirdTab) {
  return tabs >= itemTabs && line[0] != '\t' && isPort(portField(line, tabs, thirdTab));
}

// A table of the byte values in `bytes`, so that a line's first byte is
// tested with one look-up.
constexpr std::array<bool, 256> byteTable(std::string_view bytes) {
  std::array<bool, 256> table{};
  for (char c : bytes)
    table[static_cast<unsigned char>(c)] = true;
  return table;
}

// The item types a link line may begin with: RFC 1436's, and those in
// common use beside them (h for URLs, i for info, s for sound,
// Gopher+'s images and the like).
// Listed again, apart on purpose: tests/reference_rules.h,
// tests/line_rules_test.cpp, fuzz/pass_fuzz.cpp and bench/bench.py.
inline constexpr std::string_view itemTypes = "0123456789+TgIhis:;<dpPcM";
inline constexpr auto itemTypeTable = byteTable(itemTypes);

// A link as most gophermaps hold it: an item type, the display text
// and one or two more fields, selector and maybe host, which the server
// completes with its own. Built into an info line, the link would be
// lost for good.
constexpr bool isShortLink(unsigned tabs, char first) {
  return tabs != 0 && tabs < itemTabs && itemTypeTable[static_cast<unsigned char>(first)];
}

// A line without its trailing CR and LF bytes: what a directive is read
// from, and the display text of a line built into an info line. An LF
// can only be a line's last byte; lf says whether it is, which the scan
// knows already: looked at here, it cost the pass's loop a load and a
// test a line.
constexpr std::string_view lineText(std::string_view line, bool lf) {
  size_t n = line.size() - lf;
  while (n > 0 && line[n - 1] == '\r')
    --n;
  return {line.data(), n};
}

constexpr std::string_view lineText(std::string_view line) {
  return lineText(line, !line.empty() && line.back() == '\n');
}

// Lines that gophernicus, and servers that follow it, read as their own
// instructions; velm copies them, so that the server still acts on them.
// A line that begins with # is a comment, TABs or not (a link put out of
// use is a comment too). Without a TAB, and with its trailing CR and LF
// bytes set aside: ! and what follows is the menu's title, on any line;
// = and a name includes another map or runs a command ("====" rulers
// and "= x" are text); *, ~ and % alone list the folder, the users and
// the virtual hosts. In a map that lists its folder, two more shape the
// listing: - and a name hides a file ("- item" bullets and "--" rulers
// are text), and :ext=t gives the files of an extension their type
// (isTypeLine). Elsewhere they would only show as text, which they stay.
// The lone "." that ends a menu depends on the rest of the file, and the
// pass sees to it (map_rules.h).
// Written again, apart on purpose: tests/reference_rules.h,
// fuzz/pass_fuzz.cpp, and the first bytes in bench/bench.py.
inline constexpr std::string_view directiveStarts = "#!=*~%-:";
inline constexpr auto directiveTable = byteTable(directiveStarts);

// The line that lists the folder: * alone, its text as lineText gives it.
constexpr bool isListing(std::string_view text) { return text == "*"; }

// ":", an extension of a byte or more without a space or "=", then "="
// and one type byte that is no space: ":png=g". ":)", ":a=bc" and
// ": x=y" are text.
constexpr bool isTypeLine(std::string_view text) {
  return text.size() >= 4 && text[0] == ':' && text.find('=') == text.size() - 2 &&
         text.find(' ') == std::string_view::npos;
}

// Whether a line that is no link and begins with a byte of
// directiveStarts is a directive; tabs as ruleOf has them. listed()
// tells whether the map lists its folder: asked only of a line that
// would shape the listing, so that the map is searched only when it
// holds one. Kept out of line: inlined, it grew the scan's loop until
// the compiler called the writer of every line out of line, which cost
// more than this call does on the few lines that make it.
template <typename Listed>
#if defined(__GNUC__)
[[gnu::noinline]]
#endif
constexpr bool isDirective(std::string_view line, unsigned tabs, Listed&& listed) {
  if (line[0] == '#')
    return true;
  if (tabs != 0)
    return false;
  std::string_view text = lineText(line);
  switch (line[0]) {
    case '!':
      return true;
    case '=':
      return text.size() >= 2 && text[1] != '=' && text[1] != ' ';
    case '*':
      return isListing(text);
    case '~':
    case '%':
      return text.size() == 1;
    case '-':
      return text.size() >= 2 && text[1] != ' ' && text[1] != '-' && listed();
    case ':':
      return isTypeLine(text) && listed();
    default:
      return false;
  }
}

// An info line with nothing in it: its display text and its selector
// are spaces at most, the selector up to the next TAB or, as the last
// field, to the line's trailing CR and LF bytes. pygopherd takes the
// empty display text for the empty selector and fails the whole page on
// it, so velm writes the line again as it writes any info line.
// Written again, apart on purpose: tests/reference_rules.h and
// fuzz/pass_fuzz.cpp.
constexpr bool isEmptyInfo(std::string_view line) {
  size_t at = 1;
  while (at < line.size() && line[at] == ' ')
    ++at;
  if (at == line.size() || line[at] != '\t')
    return false;
  for (++at; at < line.size() && line[at] == ' ';)
    ++at;
  if (at < line.size() && line[at] == '\t')
    return true;
  while (at < line.size() && (line[at] == '\r' || line[at] == '\n'))
    ++at;
  return at == line.size();
}

// What a line becomes: copied as it is, built into an info line, turned
// from an info line back into text, or, an info line with nothing in
// it, written again as an info line of its display text.
enum class Rule { copy, toInfo, toText, refill };

// The rule for one line (never empty), from what the scan found of it:
// its TABs, counted exactly up to menuTabs and at least menuTabs beyond,
// and the offset of the third when there are exactly three; and
// listed(), whether the map lists its folder (isDirective). Menu lines,
// short links and directives are kept, and empty info lines written
// again; -d turns back info lines alone, menu lines of type i. Beyond
// its TABs, what a line costs here is a test of its first byte.
template <typename Listed>
constexpr Rule ruleOf(Direction direction, std::string_view line, unsigned tabs, size_t thirdTab,
                      Listed&& listed) {
  if (direction == Direction::toText)
    return line[0] == 'i' && tabs >= itemTabs && isMenuLine(line, tabs, thirdTab) ? Rule::toText : Rule::copy;
  if (tabs == 0 || !(tabs < itemTabs ? isShortLink(tabs, line[0]) : isMenuLine(line, tabs, thirdTab)))
    return directiveTable[static_cast<unsigned char>(line[0])] && isDirective(line, tabs, listed)
               ? Rule::copy
               : Rule::toInfo;
  return line[0] == 'i' && isEmptyInfo(line) ? Rule::refill : Rule::copy;
}
