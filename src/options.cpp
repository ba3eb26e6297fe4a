/*
 * Parsing and the usage text share one flag table, so the help lists the same flags that the
 * parser is given.
 */
#include "options.h"

#include <array>

namespace {

constexpr std::string_view art =
    "velm - tabwright\n"
    "\n"
    "syntax: velm [flags...] [filepath]\n"
    "\n"
    "example: velm -d ~/gopher/phlog/gophermap\n"
    "\n"
    "        default\n"
    "        convert plain text lines to type 'i'\n"
    "\n";

// In the order the flags are defined; the listing sorts them.
std::array<Flag, 3> flagTable(bool& d, Options& options) {
  // The entries hold addresses: d and options must outlive the table.
  return {{
      {"d", "Deconstruct a gophermap's comments back to regular text", &d, nullptr},
      {"head", "Path to a file containing header content", nullptr, &options.head},
      {"foot", "Path to a file containing footer content", nullptr, &options.foot},
  }};
}

}  // namespace

ParseResult parseOptions(std::span<const char* const> args, Options& options) {
  // The table takes a bool, so the direction goes through one and back.
  bool d = options.direction == Direction::toText;
  ParseResult parsed = parseFlags(flagTable(d, options), args);
  options.direction = d ? Direction::toText : Direction::toInfo;
  return parsed;
}

std::string usageText() {
  // These locals only give the table something to point at.
  bool d = false;
  Options options;
  return std::string(art) + flagListing(flagTable(d, options));
}
