// Rules for single gophermap lines. A line is every byte up to and
// including its LF, or the bytes after the last LF of a file. These
// rules know nothing about files or flags: the scan finds a line's TABs,
// ruleOf says what the line becomes, and the writer does it.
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

// A menu line holds three TABs with at least one byte before the first
// of them (with four, the second one always has a byte before it), and
// a port in the field after the third: a table of text with three TABs
// is no menu, and served as one it would break the page.
// Written again, apart on purpose: tests/reference_rules.h and
// fuzz/pass_fuzz.cpp.
constexpr bool isMenuLine(std::string_view line, unsigned tabs, size_t thirdTab) {
  return (tabs > itemTabs || (tabs == itemTabs && line[0] != '\t')) &&
         isPort(portField(line, tabs, thirdTab));
}

// The item types a link line may begin with: RFC 1436's, and those in
// common use beside them (h for URLs, i for info, s for sound,
// Gopher+'s images and the like).
// Listed again, apart on purpose: tests/reference_rules.h,
// tests/line_rules_test.cpp, fuzz/pass_fuzz.cpp and bench/bench.py.
inline constexpr std::string_view itemTypes = "0123456789+TgIhis:;<dpPcM";

inline constexpr auto itemTypeTable = [] {
  std::array<bool, 256> table{};
  for (char c : itemTypes)
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// A link as most gophermaps hold it: an item type, the display text
// and one or two more fields, selector and maybe host, which the server
// completes with its own. Built into an info line, the link would be
// lost for good.
constexpr bool isShortLink(unsigned tabs, char first) {
  return tabs != 0 && tabs < itemTabs && itemTypeTable[static_cast<unsigned char>(first)];
}

// What a line becomes: copied as it is, built into an info line, or
// turned from an info line back into text.
enum class Rule { copy, toInfo, toText };

// The rule for one line (never empty), from what the scan found of it:
// its TABs, counted exactly up to menuTabs and at least menuTabs beyond,
// and the offset of the third when there are exactly three. Menu lines
// and short links are kept; -d turns back info lines alone, menu lines
// of type i.
constexpr Rule ruleOf(Direction direction, std::string_view line, unsigned tabs, size_t thirdTab) {
  if (direction == Direction::toText)
    return line[0] == 'i' && tabs >= itemTabs && isMenuLine(line, tabs, thirdTab) ? Rule::toText : Rule::copy;
  if (tabs < itemTabs)
    return isShortLink(tabs, line[0]) ? Rule::copy : Rule::toInfo;
  return isMenuLine(line, tabs, thirdTab) ? Rule::copy : Rule::toInfo;
}
