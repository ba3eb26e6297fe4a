/*
 * Turns command-line arguments into values stored through the pointers in a table of flags, and
 * formats that same table as help text. The parser walks the arguments once, left to right,
 * writing each value as it goes, so flags before a bad argument stay set when an error is
 * returned. String values are views into the argument text, which must outlive them.
 */
#include "flags.h"

#include <algorithm>
#include <vector>

#include "quote.h"

static const Flag* findFlag(std::span<const Flag> flags, std::string_view name) {
  for (const Flag& f : flags)
    if (f.name == name)
      return &f;
  return nullptr;
}

// Leaves value untouched when s is none of the accepted spellings.
static bool parseBool(std::string_view s, bool& value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) {
      value = true;
      return true;
    }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) {
      value = false;
      return true;
    }
  return false;
}

static ParseResult failure(std::string message) { return {ParseStatus::error, std::move(message), 0}; }

ParseResult parseFlags(std::span<const Flag> flags, std::span<const char* const> args) {
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // An empty argument or a lone "-" is positional and ends the scan.
    if (arg.size() < 2 || arg[0] != '-')
      break;
    // Stepping past the argument before the "--" test leaves i on the word after "--".
    ++i;
    if (arg == "--")
      break;
    // One or two dashes go; "---x" leaves "-x", which the next test refuses.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failure("bad flag syntax: " + std::string(arg));

    // Only the first '=' splits: "-o=a=b" gives "a=b", and "-o=" an empty value, not a missing
    // one.
    size_t eq = name.find('=');
    bool hasValue = eq != std::string_view::npos;
    std::string_view value = hasValue ? name.substr(eq + 1) : std::string_view();
    name = name.substr(0, eq);

    const Flag* flag = findFlag(flags, name);
    if (flag == nullptr) {
      if (name == "h" || name == "help")
        return {ParseStatus::help, {}, 0};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (flag->boolean != nullptr) {
      // A separate word after an on/off flag is never its value.
      if (!hasValue)
        *flag->boolean = true;
      else if (!parseBool(value, *flag->boolean))
        return failure("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                       ": not valid boolean syntax");
    } else {
      if (!hasValue) {
        if (i == args.size())
          return failure("flag needs an argument: -" + std::string(name));
        // Takes the next word whatever it looks like, even one starting with '-'.
        value = args[i++];
      }
      *flag->text = value;
    }
  }
  return {ParseStatus::ok, {}, i};
}

std::string flagListing(std::span<const Flag> flags) {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags)
    sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out;
  for (const Flag* f : sorted) {
    // "  -d" is 4 characters, so its usage follows a tab; " string" always pushes an entry past
    // that.
    std::string entry = "  -" + std::string(f->name);
    if (f->text != nullptr)
      entry += " string";
    // A one-letter on/off flag fits its usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      entry += c;
      if (c == '\n')
        entry += "    \t";
    }
    out += entry;
    out += '\n';
  }
  return out;
}
