#include "line_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_rules.h"

using namespace std::string_literals;

namespace {

// The production rules, fed the way the scan feeds them: the line's
// TAB count, exact up to menuTabs, and the offset of its last TAB.
struct Scanned {
  unsigned tabs = 0;
  size_t lastTab = 0;
};

Scanned scan(std::string_view ln) {
  Scanned found;
  for (size_t i = 0; i < ln.size(); ++i)
    if (ln[i] == '\t') {
      found.lastTab = i;
      ++found.tabs;
    }
  return found;
}

bool menuLine(std::string_view ln) {
  Scanned found = scan(ln);
  return found.tabs >= 3 && isMenuLine(ln, found.tabs, found.lastTab);
}

Rule rule(Direction direction, std::string_view ln, bool firstLine = false) {
  Scanned found = scan(ln);
  return ruleOf(direction, ln, found.tabs, found.lastTab, firstLine);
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
      // A leading TAB is no item type, however many TABs follow: ASCII
      // art drawn with TABs.
      {"\tb\tc\t70", false},
      {"\t\tb\t\t70", false},
      {"\t\t\t\t", false},
      {"\t\t\t\t/\\\n", false},
      {"\t\t\t\t\t\t\t _\n", false},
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
    Rule toInfo, toText;
  } cases[] = {
      {"text\n", Rule::toInfo, Rule::copy},
      {"\n", Rule::toInfo, Rule::copy},
      {"iinfo\tfalse\th\t1\n", Rule::copy, Rule::toText},
      {"1Link\t/\th\t70\n", Rule::copy, Rule::copy},
      {"iitalic\tbut\tshort\n", Rule::copy, Rule::copy},         // a short info line
      {"iName\tSize\tOwner\tDate\n", Rule::toInfo, Rule::copy},  // no port: text, whatever its first byte
      {"\tiX\ta\tb\n", Rule::toInfo, Rule::copy},                // a leading TAB: no menu line
      {"\tiX\ta\t\t70\n", Rule::toInfo, Rule::copy},
      // Info lines with nothing to show and a selector of spaces at most
      // are written again; -d turns back those of three TABs, as before.
      {"i\t\t\t", Rule::refill, Rule::toText},
      {"i\t\tgopher.example\t70\n", Rule::refill, Rule::toText},
      {"i  \t  \tgopher.example\t70\r\n", Rule::refill, Rule::toText},
      {"i\t\n", Rule::refill, Rule::copy},
      {"i\t\r\n", Rule::refill, Rule::copy},
      {"i \t \r", Rule::refill, Rule::copy},
      {"i\t\thost\n", Rule::refill, Rule::copy},
      {"iHello\t\th\t70\n", Rule::copy, Rule::toText},  // something to show
      {"i\t/x\n", Rule::copy, Rule::copy},              // somewhere to point
      {"i\t\rx\n", Rule::copy, Rule::copy},
      {"i\t\r\th\t70\n", Rule::copy, Rule::toText},
      {"i\t\thost\tseventy\n", Rule::toInfo, Rule::copy},  // no info line: text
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
    EXPECT_EQ(rule(Direction::toInfo, c.line), c.toInfo) << testing::PrintToString(c.line);
    EXPECT_EQ(rule(Direction::toText, c.line), c.toText)
        << testing::PrintToString(c.line);
    EXPECT_EQ(reference::ruleFor(Direction::toInfo, c.line), c.toInfo) << testing::PrintToString(c.line);
    EXPECT_EQ(reference::ruleFor(Direction::toText, c.line), c.toText)
        << testing::PrintToString(c.line);
  }
}

// Every item type, with one TAB and with two, keeps its line, and so
// does a comment; the bytes beside them in the byte order do not. An i
// line with nothing to show is written again. The types written out, as
// in src/line_rules.h, tests/reference_rules.h, fuzz/pass_fuzz.cpp and
// bench/bench.py.
TEST(LineRules, ShortLinks) {
  const std::string types = "0123456789+TgIhis:;<dpPcM";
  for (int b = 0; b < 256; ++b) {
    char first = static_cast<char>(b);
    if (first == '\n')
      continue;  // it would end the line
    bool type = types.find(first) != std::string::npos;
    for (std::string rest : {"Name\t/sel\n", "Name\t/sel\thost", "\t\r\n"}) {
      std::string line = first + rest;
      Rule expect = type || first == '#' ? Rule::copy : Rule::toInfo;
      if (first == 'i' && rest == "\t\r\n")
        expect = Rule::refill;
      EXPECT_EQ(reference::ruleFor(Direction::toInfo, line), expect) << testing::PrintToString(line);
      EXPECT_EQ(rule(Direction::toInfo, line), expect) << testing::PrintToString(line);
      EXPECT_EQ(rule(Direction::toText, line), Rule::copy) << testing::PrintToString(line);
    }
    EXPECT_FALSE(isShortLink(0, first));
    EXPECT_FALSE(isShortLink(3, first));
  }
}

// The lines a gophernicus-style server reads as its own, kept in the
// build direction, beside the text lines they could be taken for. The
// lone "." that ends a menu depends on the rest of the file: the pass's
// business (conversion_test.cpp).
TEST(LineRules, Directives) {
  struct Case {
    std::string line;
    bool firstLine;
    Rule toInfo;
  } cases[] = {
      {"# x\n", false, Rule::copy},
      {"#\r\n", false, Rule::copy},
      {"#1Old\t/old\n", false, Rule::copy},  // a link put out of use
      {"#Name\tSize\tOwner\tDate\n", false, Rule::copy},
      {"#0Draft\t/draft.txt\texample.org\t70", false, Rule::copy},
      {" # x\n", false, Rule::toInfo},
      {"!Title\n", true, Rule::copy},
      {"!\r\n", true, Rule::copy},
      {"!Title\n", false, Rule::toInfo},
      {"!Title\tx\n", true, Rule::toInfo},
      {"=inc\n", false, Rule::copy},
      {"=/usr/bin/cmd args\r\n", false, Rule::copy},
      {"=components/header", false, Rule::copy},
      {"=\n", false, Rule::toInfo},
      {"=\r\n", false, Rule::toInfo},
      {"==\n", false, Rule::toInfo},
      {"====\n", false, Rule::toInfo},
      {"= x\n", false, Rule::toInfo},
      {"=x\ty\n", false, Rule::toInfo},
      {"*\n", false, Rule::copy},
      {"*\r\r\n", false, Rule::copy},
      {"*", false, Rule::copy},
      {"~\n", true, Rule::copy},
      {"%\r\n", false, Rule::copy},
      {"**\n", false, Rule::toInfo},
      {"* \n", false, Rule::toInfo},
      {" *\n", false, Rule::toInfo},
      {"*\t\n", false, Rule::toInfo},
      {".\n", false, Rule::toInfo},
  };
  for (const Case& c : cases) {
    reference::Place place{c.firstLine, "text\n"};
    std::string shown = testing::PrintToString(c.line) + (c.firstLine ? " first" : "");
    EXPECT_EQ(rule(Direction::toInfo, c.line, c.firstLine), c.toInfo) << shown;
    EXPECT_EQ(reference::ruleFor(Direction::toInfo, c.line, place), c.toInfo) << shown;
    EXPECT_EQ(rule(Direction::toText, c.line, c.firstLine), Rule::copy) << shown;
    EXPECT_EQ(reference::ruleFor(Direction::toText, c.line, place), Rule::copy) << shown;
  }
}

}  // namespace
