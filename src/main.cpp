// velm: rewrites a gophermap in place, turning plain-text lines into
// "i" info lines, or back with -d.
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <unistd.h>

#include "flags.h"
#include "rewrite.h"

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

// Writes all of text to fd, across short writes and interruptions.
static void say(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text.remove_prefix(n);
  }
}

static void PrintHelp() { say(STDERR_FILENO, std::string(art) + flagListing(flagTable)); }

// The one place a failure is told: its message and the path, no LF,
// and status 1.
static void errorExit(Failure failure, const char* path) {
  std::string_view msg;
  switch (failure) {
    case Failure::none:
      return;
    case Failure::openForReading:
      msg = "Unable to open file for reading: ";
      break;
    case Failure::read:
      msg = "Unable to read file: ";
      break;
    case Failure::openForWriting:
      msg = "Unable to open file for writing: ";
      break;
    case Failure::write:
      msg = "Unable to write file: ";
      break;
    case Failure::restore:
      msg = "Unable to write file, original content could not be restored: ";
      break;
  }
  say(STDOUT_FILENO, std::string(msg) + path);
  std::exit(1);
}

int main(int argc, char** argv) {
  std::span<const char* const> args(argv + 1, argc > 0 ? argc - 1 : 0);
  ParseResult parsed = parseFlags(flagTable, args);
  if (parsed.status != ParseStatus::ok) {
    if (parsed.status == ParseStatus::error)
      say(STDERR_FILENO, parsed.message + "\n");
    PrintHelp();
    return 2;
  }

  size_t count = args.size() - parsed.firstPositional;
  if (count != 1) {
    say(STDOUT_FILENO,
        "Incorrect number of arguments. Expected 1, got " + std::to_string(count));
    return 1;
  }
  if (!head.empty())
    say(STDOUT_FILENO,
        "Header functionality is not built yet, proceeding with general gophermap conversion...\n");
  if (!foot.empty())
    say(STDOUT_FILENO,
        "Footer functionality is not built yet, proceeding with general gophermap conversion...\n");

  const char* path = args[parsed.firstPositional];
  Gophermap map;
  errorExit(readFile(path, map), path);
  errorExit(writeFile(map, !d), path);
  return 0;
}
