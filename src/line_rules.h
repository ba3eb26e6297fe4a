// Rules for single gophermap lines. A line is every byte up to and
// including its LF, or the bytes after the last LF of a file. These
// rules know nothing about files or flags; the pass finds a line's TABs
// and asks them what the line becomes.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// Build: plain text becomes info lines. Deconstruct: info lines become
// plain text again.
enum class Direction { build, deconstruct };

// What follows the display text of an info line: selector, host and
// port, then the LF. The host is under .invalid so it can never name a
// real server.
inline constexpr std::string_view infoEnd = "\tfalse\tnull.invalid\t1\n";
inline constexpr std::string_view infoSuffix = infoEnd.substr(0, infoEnd.size() - 1);

// The most an info line outgrows a text line without TABs by: the "i"
// in front and infoEnd.
inline constexpr size_t infoGrowth = 1 + infoEnd.size();

// Display text is laid out in columns of this width, as expand(1) does.
inline constexpr unsigned tabWidth = 8;

// A line's TABs matter up to this many: the three that end a menu
// item's first three fields, and the one that may end its port.
inline constexpr unsigned menuTabs = 4;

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
// bytes. tab holds the offsets of the line's first TABs.
constexpr std::string_view portField(std::string_view line, unsigned tabs, const size_t* tab) {
  size_t from = tab[2] + 1, to = line.size();
  if (tabs >= menuTabs) {
    to = tab[3];
  } else {
    while (to > from && (line[to - 1] == '\n' || line[to - 1] == '\r'))
      --to;
  }
  return line.substr(from, to - from);
}

// A menu line holds three TABs with at least one byte before the first
// of them (with four, the second one always has a byte before it), and
// a port in the field after the third: a table of text with three TABs
// is no menu, and served as one it would break the page.
constexpr bool isMenuLine(unsigned tabs, char first, std::string_view port) {
  return (tabs >= menuTabs || (tabs == menuTabs - 1 && first != '\t')) && isPort(port);
}

// The item types a link line may begin with: RFC 1436's, and those in
// common use beside them (h for URLs, i for info, s for sound,
// Gopher+'s images and the like).
inline constexpr std::string_view itemTypes = "0123456789+TgIhis:;<dpPcM";

inline constexpr auto itemTypeTable = [] {
  std::array<bool, 256> table{};
  for (char c : itemTypes)
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

constexpr bool isItemType(char c) { return itemTypeTable[static_cast<unsigned char>(c)]; }

// A link as most gophermaps hold it: an item type, the display text
// and one or two more fields, selector and maybe host, which the server
// completes with its own. Built into an info line, the link would be
// lost for good.
constexpr bool isShortLink(unsigned tabs, char first) { return tabs != 0 && tabs < 3 && isItemType(first); }

// What a line becomes: copied as it is, built into an info line, or
// turned from an info line back into text.
enum class Rule { copy, toInfo, toText };

constexpr Rule ruleFor(Direction direction, bool menuLine, bool shortLink, char first) {
  if (direction == Direction::build)
    return menuLine || shortLink ? Rule::copy : Rule::toInfo;
  return menuLine && first == 'i' ? Rule::toText : Rule::copy;
}

// The display column a run of bytes moves on by: one a UTF-8
// character, so bytes that continue a character take none.
constexpr bool takesColumn(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }
