/*
 * Checks parseFlags and flagListing against tables of arguments and the exact results expected.
 * Most tests go through parse, which declares one bool flag and two string flags, runs the parser
 * and gathers all it produced into a Parsed. Tests that need other flags build their own table.
 * Message texts are compared whole, so a change of wording in the parser shows up here.
 */
#include "flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Parsed {
  ParseResult result;
  std::vector<std::string> positional;
  bool d = false;
  std::string head, foot;
};

Parsed parse(std::vector<const char*> args) {
  Parsed p;
  std::string_view head, foot;
  // Each row sets one of the two pointers, which decides whether the flag is a bool or takes a
  // string.
  const Flag flags[] = {
      {"d", "deconstruct", &p.d, nullptr},
      {"head", "header", nullptr, &head},
      {"foot", "footer", nullptr, &foot},
  };
  p.result = parseFlags(flags, args);
  // firstPositional is an index into args: for -d -- -- x it is 2, as the first -- is consumed and
  // the second is an ordinary word.
  for (size_t i = p.result.firstPositional; i < args.size(); ++i)
    p.positional.push_back(args[i]);
  // Copied into strings, so that Parsed does not depend on the lifetime of the argument
  // characters.
  p.head = head;
  p.foot = foot;
  return p;
}

using Args = std::vector<const char*>;
using Words = std::vector<std::string>;

TEST(Flags, AcceptedForms) {
  // A bool flag takes its value only after =, so in "-d false map" the word false is positional
  // and ends the scan.
  struct Case {
    Args args;
    Words positional;
    bool d;
    std::string head, foot;
  } cases[] = {
      {{}, {}, false, "", ""},
      {{"map"}, {"map"}, false, "", ""},
      {{"-d", "map"}, {"map"}, true, "", ""},
      {{"--d", "map"}, {"map"}, true, "", ""},
      {{"-d=false", "map"}, {"map"}, false, "", ""},
      {{"-d=T", "-d=0", "map"}, {"map"}, false, "", ""},  // the last one wins
      {{"-d", "false", "map"}, {"false", "map"}, true, "", ""},
      {{"map", "-d"}, {"map", "-d"}, false, "", ""},  // the scan stops at the path
      {{"-", "-d"}, {"-", "-d"}, false, "", ""},
      {{"--", "-d"}, {"-d"}, false, "", ""},
      {{"-d", "--", "--", "x"}, {"--", "x"}, true, "", ""},
      {{"-head", "h.txt", "map"}, {"map"}, false, "h.txt", ""},
      {{"-head", "-d", "map"}, {"map"}, false, "-d", ""},  // a string flag takes any next word
      {{"--foot=a=b", "map"}, {"map"}, false, "", "a=b"},
      {{"-head=", "map"}, {"map"}, false, "", ""},
      {{"-head", "", "-foot", "f", "m"}, {"m"}, false, "", "f"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.result.status, ParseStatus::ok) << p.result.message;
    EXPECT_EQ(p.positional, c.positional);
    EXPECT_EQ(p.d, c.d);
    EXPECT_EQ(p.head, c.head);
    EXPECT_EQ(p.foot, c.foot);
  }
}

TEST(Flags, BoolValues) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(parse({(std::string("-d=") + yes).c_str()}).d) << yes;
  // The leading -d sets the flag first, so a false result proves that the value was stored and is
  // not just the default.
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    std::string arg = std::string("-d=") + no;
    EXPECT_FALSE(parse({"-d", arg.c_str()}).d) << no;
  }
}

TEST(Flags, Diagnostics) {
  // Undefined flags are named with one dash however they were typed, so --x=1 reports -x, while a
  // syntax error quotes the whole argument. A bad bool value is shown with its quotes and TABs
  // escaped.
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"-x", "map"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-D"}, "flag provided but not defined: -D"},
      {{"---d"}, "bad flag syntax: ---d"},
      {{"-=d"}, "bad flag syntax: -=d"},
      {{"--=", "map"}, "bad flag syntax: --="},
      {{"-head"}, "flag needs an argument: -head"},
      {{"--foot"}, "flag needs an argument: -foot"},
      {{"-d=yes"}, "invalid boolean value \"yes\" for -d: not valid boolean syntax"},
      {{"-d="}, "invalid boolean value \"\" for -d: not valid boolean syntax"},
      {{"-d=\"\t"}, "invalid boolean value \"\\\"\\t\" for -d: not valid boolean syntax"},
      {{"-d", "-x", "-nope"}, "flag provided but not defined: -x"},  // the first one ends it
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.result.status, ParseStatus::error);
    EXPECT_EQ(p.result.message, c.message);
  }
}

TEST(Flags, HelpRequests) {
  // Help is recognised with either dash count, with a value attached and after a valid flag, and
  // it comes with no message.
  for (Args args :
       {Args{"-h"}, Args{"--h"}, Args{"-help"}, Args{"--help", "map"}, Args{"-help=no"}, Args{"-d", "-h"}}) {
    Parsed p = parse(args);
    EXPECT_EQ(p.result.status, ParseStatus::help) << testing::PrintToString(args);
    EXPECT_EQ(p.result.message, "");
  }
  // After the scan has stopped, -h is just a word.
  EXPECT_EQ(parse({"map", "-h"}).result.status, ParseStatus::ok);
  // A program may define its own -h.
  bool h = false;
  const Flag own[] = {{"h", "mine", &h, nullptr}};
  Args args = {"-h"};
  EXPECT_EQ(parseFlags(own, args).status, ParseStatus::ok);
  EXPECT_TRUE(h);
}

TEST(Flags, Listing) {
  bool b = false;
  std::string_view s;
  // Declared out of order on purpose: the listing is sorted by name. Only the one-letter bool has
  // its text on the same line; the others start a new indented line, and a line break inside the
  // text gets the same indent.
  const Flag flags[] = {
      {"zeta", "last\nof all", &b, nullptr},
      {"b", "one letter", &b, nullptr},
      {"ab", "two letters", &b, nullptr},
      {"s", "takes a string", nullptr, &s},
  };
  EXPECT_EQ(flagListing(flags),
            "  -ab\n    \ttwo letters\n"
            "  -b\tone letter\n"
            "  -s string\n    \ttakes a string\n"
            "  -zeta\n    \tlast\n    \tof all\n");
}

}  // namespace
