#include "line_rules.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

using namespace std::string_literals;

static const std::string suffix(commentSuffix);

TEST(LineRules, MenuLineTest) {
  struct Case {
    std::string line;
    bool menu;
  } cases[] = {
      {"a\tb\tc\td", true},
      {"a\tb\tc\td\n", true},
      {"a\t\t\t", true},  // empty fields count
      {"1Link\t/sel\thost\t70\r\n", true},
      {"\tb\tc\td", false},  // three TABs, the first one leading
      {"\t\tb\tc\td", true},  // four TABs
      {"\t\t\t\t", true},
      {"\t\t\t", false},
      {"a\tb\tc", false},
      {"a\tb\n", false},
      {"", false},
      {"\n", false},
      {"plain text\n", false},
      {"any\xff\0byte\tb\tc\td"s, true},  // the type byte is not looked at
  };
  for (const Case& c : cases)
    EXPECT_EQ(isMenuLine(c.line), c.menu) << testing::PrintToString(c.line);
}

TEST(LineRules, WhichRuleApplies) {
  struct Case {
    std::string line;
    Rule build, deconstruct;
  } cases[] = {
      {"text\n", Rule::comment, Rule::copy},
      {"\n", Rule::comment, Rule::copy},
      {"iinfo\tfalse\th\t1\n", Rule::copy, Rule::text},
      {"1Link\t/\th\t70\n", Rule::copy, Rule::copy},
      {"iitalic\tbut\tshort\n", Rule::comment, Rule::copy},
      {"\tiX\ta\tb\n", Rule::comment, Rule::copy},   // three TABs, the first leading
      {"\tiX\ta\tb\tc\n", Rule::copy, Rule::copy},   // a menu line, but not of type i
      {"i\t\t\t", Rule::copy, Rule::text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ruleFor(true, c.line), c.build) << testing::PrintToString(c.line);
    EXPECT_EQ(ruleFor(false, c.line), c.deconstruct) << testing::PrintToString(c.line);
  }
}

TEST(LineRules, BuildComment) {
  struct Case {
    std::string line;
    bool eof;
    std::string comment;
  } cases[] = {
      {"Hello\n", false, "iHello" + suffix + "\n"},
      {"Hello\r\n", false, "iHello" + suffix + "\n"},
      {"Hello\r\r\n\r", false, "iHello" + suffix + "\n"},
      {"Hello", true, "iHello" + suffix},
      {"Hello\r", true, "iHello" + suffix},
      {"\r", true, "i" + suffix},  // not empty before stripping
      {"", true, ""},
      {"\n", false, "i" + suffix + "\n"},
      {"  spaced out  \n", false, "i  spaced out  " + suffix + "\n"},
      {"\rmid\rdle\n", false, "i\rmid\rdle" + suffix + "\n"},
      {"nul\0and\xfe\n"s, false, "inul\0and\xfe"s + suffix + "\n"},
      // TABs become spaces up to the next multiple of eight columns.
      {"a\tb\n", false, "ia       b" + suffix + "\n"},
      {"Name\tSize\n", false, "iName    Size" + suffix + "\n"},
      {"\tindented\n", false, "i        indented" + suffix + "\n"},
      {"1234567\tx\n", false, "i1234567 x" + suffix + "\n"},
      {"12345678\tx\n", false, "i12345678        x" + suffix + "\n"},
      {"\t\t\t\n", false, "i" + std::string(24, ' ') + suffix + "\n"},
      {"a\t\tb\n", false, "ia               b" + suffix + "\n"},
      {"end\t", true, "iend     " + suffix},
      {"end\t\r\n", false, "iend     " + suffix + "\n"},
      // One column a UTF-8 character: é is two bytes, 日 three.
      {"caf\xc3\xa9\tx\n", false, "icaf\xc3\xa9    x" + suffix + "\n"},
      {"\xe6\x97\xa5\t|\n", false, "i\xe6\x97\xa5       |" + suffix + "\n"},
      // Any other byte takes a column, a stray one included.
      {"\xff\r\x01\tx\n", false, "i\xff\r\x01     x" + suffix + "\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(buildComment(c.line, c.eof), c.comment) << testing::PrintToString(c.line);
}

TEST(LineRules, DeconstructComment) {
  struct Case {
    std::string line;
    std::string text;
  } cases[] = {
      {"iHello" + suffix + "\n", "Hello\n"},
      {"iHello" + suffix + "\r\n", "Hello\n"},
      {"iHello" + suffix, "Hello\n"},
      {"i" + suffix + "\n", "\n"},
      {"iX\tanything", "X\n"},
      {"i", "\n"},
      {"iNo tab at all", "No tab at all\n"},
      {"xType byte\tis\tnot\tchecked\n", "Type byte\n"},
      {"iOld\textra\tfields" + suffix + "\n", "Old\n"},  // written before TABs were expanded
  };
  for (const Case& c : cases)
    EXPECT_EQ(deconstructComment(c.line), c.text) << testing::PrintToString(c.line);
}

TEST(LineRules, CommentsSurviveTheRoundTrip) {
  for (std::string line : {"Hello\n", "\n", "  x  \n", "\xc3\xa9t\xc3\xa9\n", "\x01\xff\n"}) {
    std::string comment = buildComment(line, false);
    EXPECT_TRUE(isMenuLine(comment)) << comment;
    EXPECT_TRUE(isMenuLine(comment.substr(0, comment.size() - 1))) << comment;
    EXPECT_EQ(deconstructComment(comment), line);
  }
  // A TAB comes back as the spaces it became; a CR LF as a bare LF.
  EXPECT_EQ(deconstructComment(buildComment("a\tb\n", false)), "a       b\n");
  EXPECT_EQ(deconstructComment(buildComment("a\r\n", false)), "a\n");
}

TEST(LineRules, EveryBuiltCommentHasFourFields) {
  // Text lines may hold up to three TABs; the comment built from any of
  // them holds exactly the three of its own suffix.
  for (std::string line : {"\t\t\t\n", "\t\t\t", "x\ty\n", "\t\n", "\tx\ty\tz\r\n"}) {
    ASSERT_FALSE(isMenuLine(line)) << testing::PrintToString(line);
    std::string comment = buildComment(line, line.back() != '\n');
    EXPECT_EQ(std::count(comment.begin(), comment.end(), '\t'), 3) << testing::PrintToString(line);
    EXPECT_LE(comment.size(), line.size() + commentGrowth);
    EXPECT_EQ(ruleFor(true, comment), Rule::copy);
  }
}
