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

// listed: whether the map lists its folder.
Rule rule(Direction direction, std::string_view ln, bool listed = false) {
  Scanned found = scan(ln);
  return ruleOf(direction, ln, found.tabs, found.lastTab, [=] { return listed; });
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
// build direction, beside the text lines they could be taken for; the
// lines that shape a listing only in a map that lists its folder
// (listed). The lone "." that ends a menu, and whether a map lists its
// folder, depend on the rest of the file: the pass's business
// (conversion_test.cpp).
TEST(LineRules, Directives) {
  constexpr Rule copy = Rule::copy, toInfo = Rule::toInfo;
  struct Case {
    std::string line;
    Rule unlisted, listed;
  } cases[] = {
      {"# x\n", copy, copy},
      {"#\r\n", copy, copy},
      {"#1Old\t/old\n", copy, copy},  // a link put out of use
      {"#Name\tSize\tOwner\tDate\n", copy, copy},
      {"#0Draft\t/draft.txt\texample.org\t70", copy, copy},
      {" # x\n", toInfo, toInfo},
      // A title, on whatever line it stands.
      {"!Title\n", copy, copy},
      {"!\r\n", copy, copy},
      {"!SK's Gopherspace", copy, copy},
      {"!Title\tx\n", toInfo, toInfo},
      {" !Title\n", toInfo, toInfo},
      {"=inc\n", copy, copy},
      {"=/usr/bin/cmd args\r\n", copy, copy},
      {"=components/header", copy, copy},
      {"=\n", toInfo, toInfo},
      {"=\r\n", toInfo, toInfo},
      {"==\n", toInfo, toInfo},
      {"====\n", toInfo, toInfo},
      {"= x\n", toInfo, toInfo},
      {"=x\ty\n", toInfo, toInfo},
      {"*\n", copy, copy},
      {"*\r\r\n", copy, copy},
      {"*", copy, copy},
      {"~\n", copy, copy},
      {"%\r\n", copy, copy},
      {"**\n", toInfo, toInfo},
      {"* \n", toInfo, toInfo},
      {" *\n", toInfo, toInfo},
      {"*\t\n", toInfo, toInfo},
      {".\n", toInfo, toInfo},
      // A file hidden from the listing: - and a byte that is neither a
      // space nor -.
      {"-hidden.txt\n", toInfo, copy},
      {"-hidden.txt\r\n", toInfo, copy},
      {"-hidden.txt", toInfo, copy},
      {"-x", toInfo, copy},
      {"-a name with spaces\n", toInfo, copy},
      {"-\n", toInfo, toInfo},
      {"-\r\n", toInfo, toInfo},
      {"- item\n", toInfo, toInfo},  // a bullet
      {"--\n", toInfo, toInfo},
      {"---------\n", toInfo, toInfo},
      {"-x\ty\n", toInfo, toInfo},
      {" -x\n", toInfo, toInfo},
      // The type of the files of an extension: ":", the extension, "="
      // and one byte that is no space.
      {":png=g\n", toInfo, copy},
      {":png=g\r\n", toInfo, copy},
      {":png=g", toInfo, copy},
      {":a=b\n", toInfo, copy},
      {":tar.gz=9\n", toInfo, copy},
      {":a==\n", toInfo, copy},  // the type byte may be "="
      {":=g\n", toInfo, toInfo},  // no extension
      {":a=bc\n", toInfo, toInfo},
      {":a=\n", toInfo, toInfo},
      {":a= \n", toInfo, toInfo},
      {":a=b \n", toInfo, toInfo},
      {": x=y\n", toInfo, toInfo},
      {":a b=c\n", toInfo, toInfo},
      {":a=b=c\n", toInfo, toInfo},
      {":)\n", toInfo, toInfo},
      {":\n", toInfo, toInfo},
      {":png\n", toInfo, toInfo},
      {":png=g\tx\ty\tz\n", toInfo, toInfo},  // no port: text
      {":Img\t/i\n", copy, copy},             // with a TAB, a short link of type :
  };
  for (const Case& c : cases) {
    for (bool listed : {false, true}) {
      Rule expect = listed ? c.listed : c.unlisted;
      reference::Place place{listed, "text\n"};
      std::string shown = testing::PrintToString(c.line) + (listed ? " listed" : "");
      EXPECT_EQ(rule(Direction::toInfo, c.line, listed), expect) << shown;
      EXPECT_EQ(reference::ruleFor(Direction::toInfo, c.line, place), expect) << shown;
      EXPECT_EQ(rule(Direction::toText, c.line, listed), Rule::copy) << shown;
      EXPECT_EQ(reference::ruleFor(Direction::toText, c.line, place), Rule::copy) << shown;
    }
  }
}

// Whether the map lists its folder changes what a line becomes only
// for a line that shapes the listing, and only in the build direction:
// any other line becomes the same in any map.
TEST(LineRules, OnlyTheLinesThatShapeTheListingDependOnIt) {
  struct Case {
    std::string line;
    bool shapesListing;
  } cases[] = {
      {"text\n", false},    {"!Title\n", false},          {"*\n", false},
      {"=inc\n", false},    {"- item\n", false},          {":)\n", false},
      {":a=bc\n", false},   {"1M\t/\th\t70\n", false},    {":Img\t/i\n", false},
      {"-x\ty\n", false},   {"iX\tfalse\th\t1\n", false}, {"-hidden\n", true},
      {":png=g\r\n", true},
  };
  for (const Case& c : cases) {
    for (Direction direction : {Direction::toInfo, Direction::toText}) {
      bool depends = rule(direction, c.line, false) != rule(direction, c.line, true);
      EXPECT_EQ(depends, c.shapesListing && direction == Direction::toInfo)
          << testing::PrintToString(c.line) << (direction == Direction::toInfo ? "" : " -d");
    }
  }
}

}  // namespace
