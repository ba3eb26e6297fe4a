#include "line_rules.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_rules.h"

using namespace std::string_literals;

namespace {

// The production rule, fed the way the pass feeds it: the TAB count
// and the offsets of the first TABs.
bool menuLine(std::string_view ln) {
  unsigned tabs = 0;
  size_t tab[menuTabs] = {};
  for (size_t i = 0; i < ln.size(); ++i)
    if (ln[i] == '\t' && tabs++ < menuTabs)
      tab[tabs - 1] = i;
  return tabs >= 3 && isMenuLine(tabs, ln[0], portField(ln, tabs, tab));
}

TEST(LineRules, Port) {
  struct Case {
    std::string field;
    bool port;
  } cases[] = {
      {"70", true}, {"", true},     {" 70", true},  {"70 ", true},  {"  7070  ", true},
      {"0", true},  {"+70", false}, {"7 0", false}, {"-1", false},  {"seventy", false},
      {" ", false}, {"70x", false}, {"x70", false}, {"7\r", false}, {"\x37\xff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPort(c.field), c.port) << testing::PrintToString(c.field);
    EXPECT_EQ(reference::portOk(c.field), c.port) << testing::PrintToString(c.field);
  }
}

TEST(LineRules, MenuLineTest) {
  struct Case {
    std::string line;
    bool menu;
  } cases[] = {
      {"a\tb\tc\t70", true},
      {"a\tb\tc\t70\n", true},
      {"a\t\t\t", true},  // empty fields count, the port too: servers fill it in
      {"a\t\t\t\r\n", true},
      {"1Link\t/sel\thost\t70\r\n", true},  // the CR LF is no part of the port
      {"1Link\t/sel\thost\t70\r\r\n", true},
      {"1Link\t/sel\thost\t 70 \n", true},
      {"1Link\t/sel\thost\t70\t+\n", true},  // Gopher+
      {"1Link\t/sel\thost\t\t+\n", true},
      {"1Link\t/sel\thost\t+70\n", false},
      {"1Link\t/sel\thost\t7 0\n", false},
      {"1Link\t/sel\thost\t70\rx\n", false},
      {"Name\tSize\tOwner\tDate\n", false},  // a table of text
      {"gophermap\t4 KiB\tfred\t2026-12-01\n", false},
      {"a\tb\tc\td\te\tf\n", false},  // the fourth field is the port
      {"a\tb\tc\t1\te\tf\n", true},
      {"\tb\tc\t70", false},    // three TABs, the first one leading
      {"\t\tb\tc\t70", false},  // four TABs, but the port is c
      {"\t\tb\t\t70", true},
      {"\t\t\t\t", true},
      {"\t\t\t", false},
      {"a\tb\tc", false},
      {"a\tb\n", false},
      {"\n", false},
      {"plain text\n", false},
      {"any\xff\0byte\tb\tc\t1"s, true},  // the type byte is not looked at
  };
  for (const Case& c : cases) {
    EXPECT_EQ(menuLine(c.line), c.menu) << testing::PrintToString(c.line);
    EXPECT_EQ(reference::isMenuLine(c.line), c.menu) << testing::PrintToString(c.line);
  }
}

TEST(LineRules, WhichRuleApplies) {
  struct Case {
    std::string line;
    Rule build, deconstruct;
  } cases[] = {
      {"text\n", Rule::toInfo, Rule::copy},
      {"\n", Rule::toInfo, Rule::copy},
      {"iinfo\tfalse\th\t1\n", Rule::copy, Rule::toText},
      {"1Link\t/\th\t70\n", Rule::copy, Rule::copy},
      {"iitalic\tbut\tshort\n", Rule::copy, Rule::copy},  // a short info line
      {"iName\tSize\tOwner\tDate\n", Rule::toInfo, Rule::copy},  // no port: text, whatever its first byte
      {"\tiX\ta\tb\n", Rule::toInfo, Rule::copy},                // three TABs, the first leading
      {"\tiX\ta\t\tc\n", Rule::copy, Rule::copy},                // a menu line, but not of type i
      {"i\t\t\t", Rule::copy, Rule::toText},
      // Links without host or port, which servers complete: kept in
      // both directions, and so is a text line that looks like one.
      {"1Phlog\t/phlog\n", Rule::copy, Rule::copy},
      {"0About\tabout.txt\texample.org\r\n", Rule::copy, Rule::copy},
      {"ihello\t", Rule::copy, Rule::copy},
      {"2024\tevents\n", Rule::copy, Rule::copy},
      // Text whose first byte is no item type still becomes an info line.
      {"Open:\tMon-Fri\n", Rule::toInfo, Rule::copy},
      {"Day\tOpen\tClose\n", Rule::toInfo, Rule::copy},
      {"\t1\tindented\n", Rule::toInfo, Rule::copy},
      {"1Phlog without a TAB\n", Rule::toInfo, Rule::copy},
      // Three TABs keep the port rule, whatever the type byte.
      {"1Link\t/\th\tseventy\n", Rule::toInfo, Rule::copy},
  };
  for (const Case& c : cases) {
    bool menu = menuLine(c.line);
    bool shortLink = isShortLink(static_cast<unsigned>(std::count(c.line.begin(), c.line.end(), '\t')), c.line[0]);
    EXPECT_EQ(ruleFor(Direction::build, menu, shortLink, c.line[0]), c.build) << testing::PrintToString(c.line);
    EXPECT_EQ(ruleFor(Direction::deconstruct, menu, shortLink, c.line[0]), c.deconstruct)
        << testing::PrintToString(c.line);
    EXPECT_EQ(reference::ruleFor(Direction::build, c.line), c.build) << testing::PrintToString(c.line);
    EXPECT_EQ(reference::ruleFor(Direction::deconstruct, c.line), c.deconstruct)
        << testing::PrintToString(c.line);
  }
}

// Every item type, with one TAB and with two, keeps its line; the bytes
// beside them in the byte order do not.
TEST(LineRules, ShortLinks) {
  const std::string types = "0123456789+TgIhis:;<dpPcM";
  for (int b = 0; b < 256; ++b) {
    char first = static_cast<char>(b);
    if (first == '\n')
      continue;  // it would end the line
    bool type = types.find(first) != std::string::npos;
    for (std::string rest : {"Name\t/sel\n", "Name\t/sel\thost", "\t\r\n"}) {
      std::string line = first + rest;
      Rule expect = type ? Rule::copy : Rule::toInfo;
      EXPECT_EQ(reference::ruleFor(Direction::build, line), expect) << testing::PrintToString(line);
      unsigned tabs = static_cast<unsigned>(std::count(line.begin(), line.end(), '\t'));
      EXPECT_EQ(ruleFor(Direction::build, false, isShortLink(tabs, first), first), expect)
          << testing::PrintToString(line);
    }
    EXPECT_FALSE(isShortLink(0, first));
    EXPECT_FALSE(isShortLink(3, first));
  }
}

}  // namespace
