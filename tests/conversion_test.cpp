#include "conversion.h"

#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "line_by_line.h"
#include "line_rules.h"

using namespace std::string_literals;

namespace {

const std::string sfx(commentSuffix);

// Exactly the room convert asks for, so AddressSanitizer sees any
// write past it.
std::string run(std::string_view in, bool buildComments) {
  auto room = convertedRoom(in, buildComments);
  auto buf = std::make_unique<char[]>(room);
  size_t n = convert(in, buildComments, buf.get());
  EXPECT_LE(n, room);
  return {buf.get(), n};
}

std::string build(std::string_view in) { return run(in, true); }
std::string deconstruct(std::string_view in) { return run(in, false); }

TEST(Conversion, BuildDirection) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Welcome\n\n1Link\t/sel\thost\t70\nBye",
       "iWelcome" + sfx + "\ni" + sfx + "\n1Link\t/sel\thost\t70\niBye" + sfx},
      {"a\nb\n", "ia" + sfx + "\nib" + sfx + "\n"},  // no extra line at the end
      {"\n", "i" + sfx + "\n"},
      {"a\r\n0Doc\t/d\th\t70\r\n", "ia" + sfx + "\n0Doc\t/d\th\t70\r\n"},
      {"x\r", "ix" + sfx},
      {"\tnot\ta\tmenu\n", "i\tnot\ta\tmenu" + sfx + "\n"},
      {"lone\rcr\0nul\n"s, "ilone\rcr\0nul"s + sfx + "\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(build(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Conversion, DeconstructDirection) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"iWelcome" + sfx + "\ni" + sfx + "\n1Link\t/sel\thost\t70\niBye" + sfx,
       "Welcome\n\n1Link\t/sel\thost\t70\nBye\n"},
      {"iA" + sfx + "\r\n", "A\n"},
      {"plain text\nno LF at the end", "plain text\nno LF at the end"},
      {"iitalic\tbut\tshort\n", "iitalic\tbut\tshort\n"},  // fewer than three TABs
      {"hLink\tURL:x\th\t70\r\n1M\t/\th\t70", "hLink\tURL:x\th\t70\r\n1M\t/\th\t70"},
      {"\tiX\ta\tb\tc\n", "\tiX\ta\tb\tc\n"},  // a menu line, but not of type i
  };
  for (const Case& c : cases)
    EXPECT_EQ(deconstruct(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Conversion, BuildingTwiceChangesNothing) {
  std::string map = "Title\r\n\n  indented\n1Up\t/\th\t70\nx\ty\tz\nlast";
  std::string once = build(map);
  EXPECT_EQ(build(once), once);
  EXPECT_EQ(deconstruct(once), "Title\n\n  indented\n1Up\t/\th\t70\nx\nlast\n");
}

TEST(Conversion, RoomForTheWorstCase) {
  // Nothing but empty lines grows the most. Deconstructing, a last
  // comment without LF gains one, and still fits in the input's size.
  std::string blank(1000, '\n');
  EXPECT_EQ(build(blank).size(), 1000 * (1 + commentEnd.size()));
  EXPECT_EQ(deconstruct("iX\ta\tb\tc"), "X\n");
}

TEST(Conversion, AgreesWithTheRulesAcrossBlocks) {
  std::mt19937 rng(11);
  const char alphabet[] = {'a', 'i', ' ', '\t', '\t', '\r', '\n', '\n', '\0', '\xff'};
  for (int round = 0; round < 2000; ++round) {
    std::string in(rng() % 300, 'x');
    for (char& c : in)
      c = alphabet[rng() % sizeof alphabet];
    for (bool direction : {true, false})
      ASSERT_EQ(run(in, direction), convertLineByLine(in, direction)) << testing::PrintToString(in);
  }
  // Menu lines whose TABs sit on either side of a block boundary.
  for (size_t pad = 50; pad < 140; ++pad) {
    std::string in = std::string(pad, 'x') + "\n1M\t/\th\t70\n" + std::string(pad, '\t') + "\n";
    for (bool direction : {true, false})
      ASSERT_EQ(run(in, direction), convertLineByLine(in, direction)) << pad;
  }
}

TEST(Conversion, LongLines) {
  std::string text(100000, 'x');
  EXPECT_EQ(build(text + "\n" + text), "i" + text + sfx + "\ni" + text + sfx);
  EXPECT_EQ(deconstruct("i" + text + sfx + "\n"), text + "\n");
}

}  // namespace
