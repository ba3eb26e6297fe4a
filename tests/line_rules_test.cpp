#include "line_rules.h"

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
      {"a\tb\n", false, "ia\tb" + suffix + "\n"},
      {"  spaced out  \n", false, "i  spaced out  " + suffix + "\n"},
      {"\rmid\rdle\n", false, "i\rmid\rdle" + suffix + "\n"},
      {"nul\0and\xfe\n"s, false, "inul\0and\xfe"s + suffix + "\n"},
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
  // What does not survive: text after a TAB, and the CR of a CR LF.
  EXPECT_EQ(deconstructComment(buildComment("a\tb\n", false)), "a\n");
  EXPECT_EQ(deconstructComment(buildComment("a\r\n", false)), "a\n");
}

TEST(LineRules, WritersStayWithinTheirRoom) {
  for (std::string line : {"\n", "x\n", "iX\ta\tb\tc\r\n", "\r\r", "no end"}) {
    for (bool eof : {false, true}) {
      std::string buf(ruleRoom(line.size()) + 8, '#');
      char* end = putComment(buf.data(), line, eof);
      EXPECT_EQ(std::string(buf.data(), end), buildComment(line, eof));
      EXPECT_EQ(buf.substr(ruleRoom(line.size())), "########");
    }
    std::string buf(ruleRoom(line.size()) + 8, '#');
    char* end = putText(buf.data(), line);
    EXPECT_EQ(std::string(buf.data(), end), deconstructComment(line));
    EXPECT_EQ(buf.substr(ruleRoom(line.size())), "########");
  }
}
