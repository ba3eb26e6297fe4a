// Splits the input at NUL bytes into command-line arguments and parses
// them with velm's own flag table, taken from its entry point so that a
// new flag reaches the fuzzer too. Every run must end in one of the
// three outcomes, with a diagnostic only for an error, and the quoted
// value in a diagnostic must be printable text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "quote.h"

#define main velmMain
#include "main.cpp"
#undef main

static void check(bool ok) {
  if (!ok)
    std::abort();
}

static bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// True when s is valid UTF-8 holding no control characters.
static bool cleanText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7F)
      return false;
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || i + len > s.size())
      return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
        return false;
    i += len;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each argument in its own allocation, so AddressSanitizer sees any
  // read past its end.
  std::vector<std::string> words;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && words.size() < 16) {
    size_t nul = in.find('\0');
    words.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  }
  std::vector<const char*> args;
  for (const std::string& w : words)
    args.push_back(w.c_str());

  d = false;
  head = foot = {};
  ParseResult r = parseFlags(flagTable, args);
  switch (r.status) {
    case ParseStatus::ok:
      check(r.firstPositional <= args.size() && r.message.empty());
      break;
    case ParseStatus::help:
      check(r.message.empty());
      break;
    case ParseStatus::error:
      check(startsWith(r.message, "bad flag syntax: ") ||
            startsWith(r.message, "flag provided but not defined: -") ||
            startsWith(r.message, "flag needs an argument: -") ||
            startsWith(r.message, "invalid boolean value \""));
      break;
    default:
      check(false);
  }

  for (const std::string& w : words) {
    std::string q = quote(w);
    check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
    check(cleanText(q));
  }
  return 0;
}
