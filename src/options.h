// velm's command line: its three flags, what they set, and the usage
// text that lists them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "flags.h"
#include "line_rules.h"

struct Options {
  Direction direction = Direction::toInfo;  // -d: deconstruct
  std::string_view head;                   // -head: not built yet
  std::string_view foot;                   // -foot: not built yet
};

// Parses args, the arguments after the program name, into options.
ParseResult parseOptions(std::span<const char* const> args, Options& options);

// What -h prints: the usage paragraph and the flag listing.
std::string usageText();
