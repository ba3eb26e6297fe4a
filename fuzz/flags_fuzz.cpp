// Splits the input at NUL bytes into command-line arguments and parses
// them with velm's own flag table, through parseOptions, so that a new
// flag reaches the fuzzer too. What the parser makes of them is held to
// a small model of the syntax written here: the outcome, the message,
// where the positional arguments begin, and what each flag set. The
// quoted value in a diagnostic must be printable text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "quote.h"

static void check(bool ok) {
  if (!ok)
    std::abort();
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

// What the command line should come to, worked out word by word from
// the syntax: "-name" or "--name", then "=value" or, for -head and
// -foot only, the next word; the flags end after "--", or at the first
// word that is "-" or does not start with "-".
struct Expected {
  ParseStatus status = ParseStatus::ok;
  std::string message;  // empty for a bad boolean, whose value is quoted
  std::string badBool;  // that value
  size_t firstPositional = 0;
  bool d = false;
  std::string head, foot;
};

static Expected model(const std::vector<std::string>& words) {
  Expected e;
  size_t i = 0;
  auto fail = [&](std::string message) {
    e.status = ParseStatus::error;
    e.message = std::move(message);
    return e;
  };
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-')
      break;
    std::string rest = w.substr(w.compare(0, 2, "--") == 0 ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=')
      return fail("bad flag syntax: " + w);
    std::string name = rest.substr(0, rest.find('='));
    bool given = name.size() < rest.size();
    std::string value = given ? rest.substr(name.size() + 1) : "";
    if (name == "d") {
      if (!given || value == "1" || value == "t" || value == "T" || value == "true" || value == "True" ||
          value == "TRUE") {
        e.d = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "False" ||
                 value == "FALSE") {
        e.d = false;
      } else {
        e.badBool = value;
        return fail({});
      }
    } else if (name == "head" || name == "foot") {
      if (!given) {
        if (i + 1 == words.size())
          return fail("flag needs an argument: -" + name);
        value = words[++i];
      }
      (name == "head" ? e.head : e.foot) = value;
    } else if (name == "h" || name == "help") {
      e.status = ParseStatus::help;
      return e;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  e.firstPositional = i;
  return e;
}

// The usage text lists the flags the model knows, and only those.
static bool usageMatchesModel() {
  std::string usage = usageText();
  size_t flags = 0;
  for (size_t at = 0; (at = usage.find("\n  -", at)) != std::string::npos; ++at)
    ++flags;
  return flags == 3 && usage.find("\n  -d\t") != std::string::npos &&
         usage.find("\n  -foot string\n") != std::string::npos &&
         usage.find("\n  -head string\n") != std::string::npos;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool usageOk = usageMatchesModel();
  check(usageOk);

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

  Options options;
  ParseResult r = parseOptions(args, options);
  Expected e = model(words);
  check(r.status == e.status);
  switch (r.status) {
    case ParseStatus::ok:
      check(r.message.empty());
      check(r.firstPositional == e.firstPositional);
      check(options.direction == (e.d ? Direction::toText : Direction::toInfo));
      check(options.head == e.head && options.foot == e.foot);
      // The values are the arguments' own bytes, not copies that could
      // go away.
      for (std::string_view value : {options.head, options.foot}) {
        bool inArgs = value.empty();
        for (const std::string& w : words)
          inArgs |= value.data() >= w.data() && value.data() + value.size() <= w.data() + w.size();
        check(inArgs);
      }
      break;
    case ParseStatus::help:
      check(r.message.empty());
      break;
    case ParseStatus::error:
      if (e.message.empty())
        e.message = "invalid boolean value " + quote(e.badBool) + " for -d: not valid boolean syntax";
      check(r.message == e.message);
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
