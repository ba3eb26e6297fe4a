#include "line_rules.h"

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
      {"iitalic\tbut\tshort\n", Rule::toInfo, Rule::copy},
      {"iName\tSize\tOwner\tDate\n", Rule::toInfo, Rule::copy},  // no port: text, whatever its first byte
      {"\tiX\ta\tb\n", Rule::toInfo, Rule::copy},                // three TABs, the first leading
      {"\tiX\ta\t\tc\n", Rule::copy, Rule::copy},                // a menu line, but not of type i
      {"i\t\t\t", Rule::copy, Rule::toText},
  };
  for (const Case& c : cases) {
    bool menu = menuLine(c.line);
    EXPECT_EQ(ruleFor(Direction::build, menu, c.line[0]), c.build) << testing::PrintToString(c.line);
    EXPECT_EQ(ruleFor(Direction::deconstruct, menu, c.line[0]), c.deconstruct)
        << testing::PrintToString(c.line);
    EXPECT_EQ(reference::ruleFor(Direction::build, c.line), c.build) << testing::PrintToString(c.line);
    EXPECT_EQ(reference::ruleFor(Direction::deconstruct, c.line), c.deconstruct)
        << testing::PrintToString(c.line);
  }
}

}  // namespace
