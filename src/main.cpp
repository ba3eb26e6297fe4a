// velm: rewrites a gophermap in place, turning plain-text lines into
// "i" info lines, or back with -d.
#include <span>
#include <string>
#include <string_view>

#include <unistd.h>

#include "conversion.h"
#include "flags.h"

static bool d;
static std::string_view head;
static std::string_view foot;

static const Flag flagTable[] = {
    {"d", "Deconstruct a gophermap's comments back to regular text", &d, nullptr},
    {"head", "Path to a file containing header content", nullptr, &head},
    {"foot", "Path to a file containing footer content", nullptr, &foot},
};

static constexpr std::string_view art =
    "velm - tabwright\n"
    "\n"
    "syntax: velm [flags...] [filepath]\n"
    "\n"
    "example: velm -d ~/gopher/phlog/gophermap\n"
    "\n"
    "        default\n"
    "        convert plain text lines to type 'i'\n"
    "\n";

static void PrintHelp() {
  writeAll(STDERR_FILENO, std::string(art) + flagListing(flagTable));
}

int main(int argc, char** argv) {
  std::span<const char* const> args(argv + 1, argc > 0 ? argc - 1 : 0);
  ParseResult parsed = parseFlags(flagTable, args);
  if (parsed.status != ParseStatus::ok) {
    if (parsed.status == ParseStatus::error)
      writeAll(STDERR_FILENO, parsed.message + "\n");
    PrintHelp();
    return 2;
  }

  size_t count = args.size() - parsed.firstPositional;
  if (count != 1) {
    writeAll(STDOUT_FILENO,
             "Incorrect number of arguments. Expected 1, got " + std::to_string(count));
    return 1;
  }
  if (!head.empty())
    writeAll(STDOUT_FILENO,
             "Header functionality is not built yet, proceeding with general gophermap conversion...\n");
  if (!foot.empty())
    writeAll(STDOUT_FILENO,
             "Footer functionality is not built yet, proceeding with general gophermap conversion...\n");

  const char* path = args[parsed.firstPositional];
  readFile(path, !d);
  writeFile(path);
  return 0;
}
