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

// True when the line already is a menu item: it holds three TABs with
// at least one byte before the first of them.
bool isMenuLine(std::string_view ln);

// The same test for a line whose TABs have been counted already.
constexpr bool menuLineByTabs(int tabs, char first) {
  return tabs >= 4 || (tabs == 3 && first != '\t');
}

// Turns a text line into an "i" comment line. eof is true for the last
// read of the input: an empty remainder then yields nothing, and any
// other remainder yields a comment line without a terminator.
std::string buildComment(std::string_view ln, bool eof);

// Turns a comment line back into text ending in LF.
std::string deconstructComment(std::string_view ln);

// The most bytes either rule writes for a line of lineSize bytes.
constexpr size_t ruleRoom(size_t lineSize) { return lineSize + 1 + commentEnd.size(); }

// The same two rules writing into out, which has room for
// ruleRoom(ln.size()) bytes; they return the end of what they wrote.
// The conversion pass uses these to fill one buffer without allocating.
char* putComment(char* out, std::string_view ln, bool eof);
char* putText(char* out, std::string_view ln);
