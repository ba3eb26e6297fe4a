// A small command-line flag parser: "-name", "--name", "-name=value",
// "-name value" for flags that take a string; the scan stops at the
// first argument that is not a flag, or after "--".
#pragma once

#include <span>
#include <string>
#include <string_view>

struct Flag {
  std::string_view name;
  std::string_view usage;
  bool* boolean = nullptr;           // set for an on/off flag
  std::string_view* text = nullptr;  // set for a flag that takes a string
};

enum class ParseStatus { ok, help, error };

struct ParseResult {
  ParseStatus status = ParseStatus::ok;
  std::string message;         // the diagnostic, when status is error
  size_t firstPositional = 0;  // index in args of the first positional argument
};

// Parses args (the arguments after the program name) into the flags'
// variables. "-h" and "-help" ask for help unless a flag has that name.
ParseResult parseFlags(std::span<const Flag> flags, std::span<const char* const> args);

// The flag listing of the usage text, flags sorted by name.
std::string flagListing(std::span<const Flag> flags);
