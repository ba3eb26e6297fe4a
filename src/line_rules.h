// Rules for single gophermap lines. A line is every byte up to and
// including its LF, or the bytes after the last LF of a file. These
// functions know nothing about files or flags.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What follows the display text of a comment line: selector, host and
// port, then the LF. The host is under .invalid so it can never name a
// real server.
inline constexpr std::string_view commentEnd = "\tfalse\tnull.invalid\t1\n";
inline constexpr std::string_view commentSuffix = commentEnd.substr(0, commentEnd.size() - 1);

// Display text is laid out in columns of this width, as expand(1) does.
inline constexpr unsigned tabWidth = 8;

// A line's TABs matter up to this many; a count may stop there.
inline constexpr unsigned menuTabs = 4;

// A menu line holds three TABs with at least one byte before the first
// of them; with four, the second one always has a byte before it.
constexpr bool isMenuLine(unsigned tabs, char first) {
  return tabs >= 4 || (tabs == 3 && first != '\t');
}
bool isMenuLine(std::string_view ln);

// What a line becomes: copied as it is, built into a comment line, or
// turned from a comment line back into text.
enum class Rule { copy, comment, text };

constexpr Rule ruleFor(bool buildComments, unsigned tabs, char first) {
  bool menu = isMenuLine(tabs, first);
  if (buildComments)
    return menu ? Rule::copy : Rule::comment;
  return menu && first == 'i' ? Rule::text : Rule::copy;
}
Rule ruleFor(bool buildComments, std::string_view ln);

// A text line has at most three TABs (four make a menu line), and each
// becomes at most tabWidth spaces: the most a comment line outgrows its
// text by.
inline constexpr size_t commentGrowth = 1 + 3 * (tabWidth - 1) + commentEnd.size();

// Turns a text line into an "i" comment line, its TABs expanded into
// spaces so that the line keeps exactly four fields. eof is true for the
// last read of the input: an empty remainder then yields nothing, and
// any other remainder yields a comment line without a terminator.
std::string buildComment(std::string_view ln, bool eof);

// Turns a comment line back into text ending in LF.
std::string deconstructComment(std::string_view ln);

// The display column a run of bytes moves on by: one a UTF-8
// character, so bytes that continue a character take none.
constexpr bool takesColumn(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }
