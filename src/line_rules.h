// Rules for single gophermap lines. A line is every byte up to and
// including its LF, or the bytes after the last LF of a file. These
// functions know nothing about files or flags.
#pragma once

#include <string>
#include <string_view>

// What follows the display text of every comment line: selector, host
// and port. The host is under .invalid so it can never name a server.
inline constexpr std::string_view commentSuffix = "\tfalse\tnull.invalid\t1";

// True when the line already is a menu item: it holds three TABs with
// at least one byte before the first of them.
bool isMenuLine(std::string_view ln);

// Turns a text line into an "i" comment line. eof is true for the last
// read of the input: an empty remainder then yields nothing, and any
// other remainder yields a comment line without a terminator.
std::string buildComment(std::string_view ln, bool eof);

// Turns a comment line back into text ending in LF.
std::string deconstructComment(std::string_view ln);

// The same two rules, appending to out instead of returning a string,
// so the conversion pass allocates nothing per line.
void appendComment(std::string& out, std::string_view ln, bool eof);
void appendText(std::string& out, std::string_view ln);
