#include "conversion.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "line_by_line.h"
#include "line_rules.h"
#include "map_rules.h"
#include "windowed.h"

using namespace std::string_literals;

namespace {

const std::string fields(infoFields);
constexpr Direction toInfo = Direction::toInfo, toText = Direction::toText;

// The whole pass through windows of `window` bytes, and slices of
// `slice` unless it is 0.
std::string run(std::string_view in, Direction direction, size_t window = 1 << 16, size_t slice = 0) {
  std::string out;
  EXPECT_TRUE(convertThroughWindows(out, in, direction, window, slice)) << "a window came up short";
  return out;
}

std::string infoOf(std::string_view in) { return run(in, toInfo); }
std::string textOf(std::string_view in) { return run(in, toText); }

TEST(Conversion, BuildDirection) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Welcome\n\n1Link\t/sel\thost\t70\nBye",
       "iWelcome" + fields + "\ni" + fields + "\n1Link\t/sel\thost\t70\niBye" + fields},
      {"a\nb\n", "ia" + fields + "\nib" + fields + "\n"},  // no extra line at the end
      {"\n", "i" + fields + "\n"},
      {"a\r\n0Doc\t/d\th\t70\r\n", "ia" + fields + "\n0Doc\t/d\th\t70\r\n"},
      {"x\r", "ix" + fields},
      {"\tnot\ta\tmenu\n", "i        not     a       menu" + fields + "\n"},
      {"Name\tSize\nlast\t", "iName    Size" + fields + "\nilast    " + fields},
      {"lone\rcr\0nul\n"s, "ilone\rcr\0nul"s + fields + "\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(infoOf(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Conversion, DeconstructDirection) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"iWelcome" + fields + "\ni" + fields + "\n1Link\t/sel\thost\t70\niBye" + fields,
       "Welcome\n\n1Link\t/sel\thost\t70\nBye\n"},
      {"iA" + fields + "\r\n", "A\n"},
      {"plain text\nno LF at the end", "plain text\nno LF at the end"},
      {"iitalic\tbut\tshort\n", "iitalic\tbut\tshort\n"},  // fewer than three TABs
      {"hLink\tURL:x\th\t70\r\n1M\t/\th\t70", "hLink\tURL:x\th\t70\r\n1M\t/\th\t70"},
      {"\tiX\ta\tb\tc\n", "\tiX\ta\tb\tc\n"},  // a menu line, but not of type i
  };
  for (const Case& c : cases)
    EXPECT_EQ(textOf(c.in), c.out) << testing::PrintToString(c.in);
}

// One line at a time, each through the pass and through the reference
// rules: what a text line becomes, and an info line.
TEST(Conversion, InfoLines) {
  struct Case {
    std::string line;
    bool eof;
    std::string info;
  } cases[] = {
      {"Hello\n", false, "iHello" + fields + "\n"},
      {"Hello\r\n", false, "iHello" + fields + "\n"},
      {"Hello\r\r\n\r", false, "iHello" + fields + "\n"},
      {"Hello", true, "iHello" + fields},
      {"Hello\r", true, "iHello" + fields},
      {"\r", true, "i" + fields},  // not empty before stripping
      {"", true, ""},
      {"\n", false, "i" + fields + "\n"},
      {"  spaced out  \n", false, "i  spaced out  " + fields + "\n"},
      {"\rmid\rdle\n", false, "i\rmid\rdle" + fields + "\n"},
      {"nul\0and\xfe\n"s, false, "inul\0and\xfe"s + fields + "\n"},
      // TABs become spaces up to the next multiple of eight columns.
      {"a\tb\n", false, "ia       b" + fields + "\n"},
      {"Name\tSize\n", false, "iName    Size" + fields + "\n"},
      {"\tindented\n", false, "i        indented" + fields + "\n"},
      {"abcdefg\tx\n", false, "iabcdefg x" + fields + "\n"},
      {"abcdefgh\tx\n", false, "iabcdefgh        x" + fields + "\n"},
      {"\t\t\t\n", false, std::string("i").append(24, ' ') + fields + "\n"},
      {"a\t\tb\n", false, "ia               b" + fields + "\n"},
      {"end\t", true, "iend     " + fields},
      {"end\t\r\n", false, "iend     " + fields + "\n"},
      // One column a UTF-8 character: é is two bytes, 日 three.
      {"Caf\xc3\xa9\tx\n", false, "iCaf\xc3\xa9    x" + fields + "\n"},
      {"\xe6\x97\xa5\t|\n", false, "i\xe6\x97\xa5       |" + fields + "\n"},
      // Any other byte takes a column, a stray one included.
      {"\xff\r\x01\tx\n", false, "i\xff\r\x01     x" + fields + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reference::infoLine(c.line, c.eof), c.info) << testing::PrintToString(c.line);
    // A line as the pass sees it: LF only at its end, and only when more follows.
    size_t lf = c.line.find('\n');
    if (c.eof ? lf == std::string::npos : lf == c.line.size() - 1) {
      EXPECT_EQ(infoOf(c.line), c.info) << testing::PrintToString(c.line);
    }
  }
}

TEST(Conversion, TextLines) {
  struct Case {
    std::string line;
    std::string text;
  } cases[] = {
      {"iHello" + fields + "\n", "Hello\n"},
      {"iHello" + fields + "\r\n", "Hello\n"},
      {"iHello" + fields, "Hello\n"},
      {"i" + fields + "\n", "\n"},
      {"iX\tanything", "X\n"},
      {"i", "\n"},
      {"iNo tab at all", "No tab at all\n"},
      {"xType byte\tis\tnot\tchecked\n", "Type byte\n"},
      {"iOld\textra\tfields" + fields + "\n", "Old\n"},  // written before TABs were expanded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reference::textLine(c.line), c.text) << testing::PrintToString(c.line);
    if (reference::ruleFor(toText, c.line) == Rule::toText) {
      EXPECT_EQ(textOf(c.line), c.text) << testing::PrintToString(c.line);
    }
  }
}

TEST(Conversion, InfoLinesSurviveTheRoundTrip) {
  for (std::string line : {"Hello\n", "\n", "  x  \n", "\xc3\xa9t\xc3\xa9\n", "\x01\xff\n"}) {
    std::string info = infoOf(line);
    EXPECT_EQ(infoOf(info), info);
    EXPECT_EQ(infoOf(info.substr(0, info.size() - 1)), info.substr(0, info.size() - 1));
    EXPECT_EQ(textOf(info), line);
  }
  // A TAB comes back as the spaces it became; a CR LF as a bare LF.
  EXPECT_EQ(textOf(infoOf("a\tb\n")), "a       b\n");
  EXPECT_EQ(textOf(infoOf("a\r\n")), "a\n");
}

// Text with TABs, a table of them included, becomes info lines of
// exactly four fields, which a second run leaves alone; menu lines with
// a port stay as they are.
TEST(Conversion, TablesOfTextStayText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Name\tSize\tOwner\tDate\n", "iName    Size    Owner   Date" + fields + "\n"},
      {"gophermap\t4 KiB\tfred\t2026-12-01\r\n", "igophermap       4 KiB   fred    2026-12-01" + fields + "\n"},
      {"a\tb\tc\td\te\tf", "ia       b       c       d       e       f" + fields},
      {"1Link\t/s\th\t+70\n", "i1Link   /s      h       +70" + fields + "\n"},
      {"1Link\t/s\th\t7 0\n", "i1Link   /s      h       7 0" + fields + "\n"},
      {"1Link\t/s\th\t70\r\n", "1Link\t/s\th\t70\r\n"},
      {"1Link\t/s\th\t 70 \n", "1Link\t/s\th\t 70 \n"},
      {"1Link\t/s\th\t70\t+\n", "1Link\t/s\th\t70\t+\n"},
      {"a\t\t\t\n", "a\t\t\t\n"},
  };
  for (const Case& c : cases) {
    std::string once = infoOf(c.in);
    EXPECT_EQ(once, c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(infoOf(once), once) << testing::PrintToString(c.in);
    EXPECT_EQ(firstChange(once, toInfo, ListingSearch(once)), once.size()) << testing::PrintToString(c.in);
  }
  // -d turns only info lines back: a text line of type i with a word
  // for a port is text already.
  std::string table = "iName\tSize\tOwner\tDate\n";
  EXPECT_EQ(textOf(table), table);
}

// Links as most maps hold them, a type byte, the display text and a
// selector, with or without a host, which the server completes: kept as
// they are in both directions, whatever their line end, among text that
// still becomes info lines.
TEST(Conversion, ShortLinksStayLinks) {
  const std::string kept[] = {
      "1Phlog\t/phlog\n",
      "0About\tabout.txt\n",
      "0About\tabout.txt\texample.org\n",
      "9file\tfile.zip\r\n",
      "hWeb\tURL:https://example.org/\n",
      "ihello\t\n",
      "i  art  \t/\thost 70\n",
      "2024\tevents\n",
      "1Phlog\t/phlog",  // the last line, without LF
      "1\t\t\n",
  };
  for (const std::string& link : kept) {
    for (Direction direction : {toInfo, toText}) {
      EXPECT_EQ(run(link, direction), link) << testing::PrintToString(link);
      std::string map = "Hello\n" + link + (link.back() == '\n' ? "Bye\n" : "");
      std::string out = run(map, direction);
      if (direction == toInfo)
        EXPECT_EQ(out, "iHello" + fields + "\n" + link + (link.back() == '\n' ? "iBye" + fields + "\n" : ""));
      else
        EXPECT_EQ(out, map);
      EXPECT_EQ(out, convertLineByLine(map, direction)) << testing::PrintToString(map);
    }
  }
  // Text with one or two TABs and no type byte in front is built, its
  // TABs expanded, as before.
  struct Case {
    std::string in, out;
  } built[] = {
      {"Open:\tMon-Fri\n", "iOpen:   Mon-Fri" + fields + "\n"},
      {"Day\tOpen\tClose\n", "iDay     Open    Close" + fields + "\n"},
      {"\t1Phlog\t/phlog\n", "i        1Phlog  /phlog" + fields + "\n"},
      {"1Phlog /phlog\n", "i1Phlog /phlog" + fields + "\n"},
  };
  for (const Case& c : built) {
    EXPECT_EQ(infoOf(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(infoOf(c.out), c.out) << testing::PrintToString(c.in);
  }
}

// Whether a map lists its folder: a line that is "*" alone, its
// trailing CR and LF bytes set aside, wherever it stands.
TEST(Conversion, ListingSearch) {
  struct Case {
    std::string map;
    bool listed;
  } cases[] = {
      {"", false},
      {"*", true},
      {"*\n", true},
      {"*\r", true},
      {"*\r\r\n", true},
      {"Hi\n*", true},
      {"Hi\n*\r\nBye\n", true},
      {"Hi\n-x\n*\n.\n\n", true},  // before the end of the menu
      {"**\n* \n *\n*\t\nx*\n*x\n*\rx\n\r*\n", false},
      {"Hi*\n", false},
      {"i*\tfalse\tnull.invalid\t1\n", false},
      {std::string(100, '*') + "\n" + std::string(100, '*'), false},
      {std::string(100, '*') + "\n*\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListingSearch(c.map).found(), c.listed) << testing::PrintToString(c.map);
    EXPECT_EQ(reference::holdsListing(c.map), c.listed) << testing::PrintToString(c.map);
  }
}

// What a gophernicus-style server reads as its own stays as it is in
// the build direction, wherever the form needs it to be, and with any
// line end; the text it could be taken for is built. The lines that
// shape a listing stay only in a map that lists its folder, wherever its
// lone "*" stands, above them or below, before the end of the menu or as
// the last line without LF; a title stays on any line. -d copies them
// all, and after a build gives each kept line back as it was; a second
// build finds the same lines again and changes nothing.
TEST(Conversion, LinesKeptForTheServer) {
  // Where the line stands: first, among text, last, or before text that
  // it needs after it; in a map without "*" (unlisted), or in each of
  // the maps with one (listed).
  enum Where { first, later, last, beforeText, unlisted, listed };
  struct Case {
    std::string line;  // without its line end
    Where where;
    bool kept;
    std::string after = "";  // what follows the line, blank lines only
  } cases[] = {
      {"# x", later, true},
      {"#", last, true},
      {"#1Old link\t/old", later, true},
      {"#0Draft\t/draft.txt\texample.org\t70", later, true},
      {" # x", later, false},
      {"!x", first, true},
      {"!x", later, true},
      {"!x", last, true},
      {"=inc", later, true},
      {"=/usr/bin/cmd args", later, true},
      {"=", later, false},
      {"==", later, false},
      {"= x", later, false},
      {"*", last, true},
      {"*", later, true},
      {"~", later, true},
      {"%", later, true},
      {".", last, true},
      {".", beforeText, false},  // a blank line of a map with a margin of dots
      {".", last, true, "\n  \r\n\n"},
      {".", last, true, "   "},
      {". ", last, false},
      {" .", last, false},
      {"!Second title", unlisted, true},
      {"!Second title", listed, true},
      {"-hidden.txt", unlisted, false},
      {"-hidden.txt", listed, true},
      {"-x", unlisted, false},
      {"-x", listed, true},
      {":png=g", unlisted, false},
      {":png=g", listed, true},
      {":tar.gz=9", unlisted, false},
      {":tar.gz=9", listed, true},
      {"- item", unlisted, false},
      {"- item", listed, false},
      {"--", unlisted, false},
      {"--", listed, false},
      {"-", unlisted, false},
      {"-", listed, false},
      {":)", unlisted, false},
      {":)", listed, false},
      {":a=bc", unlisted, false},
      {":a=bc", listed, false},
      {": x=y", unlisted, false},
      {": x=y", listed, false},
      {":=g", unlisted, false},
      {":=g", listed, false},
  };
  // The lines around the line, as the map holds them and as a build
  // makes them; -d gives them back as the map holds them. Those after
  // it are left out where the line ends the file, unless the line needs
  // them.
  struct Around {
    std::string before, builtBefore, after, builtAfter;
    bool needsAfter = false;
  };
  const std::string hi = "Hi\n", builtHi = "iHi" + fields + "\n";
  const std::string bye = "Bye\n", builtBye = "iBye" + fields + "\n";
  auto around = [&](Where where) -> std::vector<Around> {
    switch (where) {
      case first:
        return {{"", "", bye, builtBye}};
      case later:
        return {{hi, builtHi, bye, builtBye}};
      case last:
        return {{hi, builtHi, "", ""}};
      case beforeText:
        return {{hi, builtHi, bye, builtBye, true}};
      case unlisted:
        return {{hi + "# about\n", builtHi + "# about\n", "", ""}};
      case listed:
        return {{hi + "*\r\n# about\n", builtHi + "*\r\n# about\n", "", ""},
                {hi + "# about\n", builtHi + "# about\n", "*\n.\r\n\n", "*\n.\r\n\n", true},
                {hi + "# about\n", builtHi + "# about\n", "*", "*", true}};
    }
    return {};
  };
  for (const Case& c : cases) {
    for (const Around& a : around(c.where)) {
      for (std::string end : {"\n", "\r\n", ""}) {
        bool endsFile = end.empty();
        if (endsFile && (a.needsAfter || !c.after.empty()))
          continue;
        std::string after = endsFile ? "" : c.after + a.after;
        std::string builtAfter = endsFile ? "" : c.after + a.builtAfter;
        std::string map = a.before + c.line + end + after;
        std::string own = c.kept ? c.line + end : "i" + c.line + fields + (endsFile ? "" : "\n");
        std::string built = a.builtBefore + own + builtAfter;
        std::string undone = a.before + (c.kept ? c.line + end : c.line + "\n") + after;
        std::string shown = testing::PrintToString(map);
        EXPECT_EQ(infoOf(map), built) << shown;
        EXPECT_EQ(infoOf(built), built) << shown;
        EXPECT_EQ(firstChange(built, toInfo, ListingSearch(built)), built.size()) << shown;
        EXPECT_EQ(textOf(map), map) << shown;
        EXPECT_EQ(textOf(built), undone) << shown;
        for (Direction direction : {toInfo, toText}) {
          EXPECT_EQ(run(map, direction), convertLineByLine(map, direction)) << shown;
          // Every slice asks the search, wherever the "*" is.
          for (size_t slice : {size_t{1}, size_t{3}, size_t{8}})
            EXPECT_EQ(run(map, direction, 5, slice), run(map, direction)) << slice << " " << shown;
        }
      }
    }
  }
}

// Lines a server cannot serve as they are, mended in the build
// direction: ASCII art drawn with TABs from the start of the line is
// text, its TABs expanded; an info line with nothing to show and a
// selector of spaces at most is written again as velm writes one, its
// display text kept. -d turns the mended info lines back into their
// display text.
TEST(Conversion, UnservableLinesMended) {
  struct Case {
    std::string in, built, undone;
  } cases[] = {
      {"\t\t\t\t/\\\n", std::string("i").append(32, ' ') + "/\\" + fields + "\n",
       std::string(32, ' ') + "/\\\n"},
      {"\t\t\t\t\t\t\t _\r\n", std::string("i").append(57, ' ') + "_" + fields + "\n",
       std::string(57, ' ') + "_\n"},
      {"\t\t\t\t\t\t\t _", std::string("i").append(57, ' ') + "_" + fields, std::string(57, ' ') + "_\n"},
      {"i\t\tgopher.example\t70\n", "i" + fields + "\n", "\n"},
      {"i\t\tgopher.example\t70", "i" + fields, "\n"},
      {"i\t\tgopher.example\t70\r\n", "i" + fields + "\n", "\n"},
      {"i\t\n", "i" + fields + "\n", "\n"},
      {"i\t\r\n", "i" + fields + "\n", "\n"},
      {"i\t", "i" + fields, "\n"},
      {"i   \t  \thost\n", "i   " + fields + "\n", "   \n"},
      {"i  \t \r", "i  " + fields, "  \n"},
      // Something to show, or somewhere to point: kept.
      {"iHello\t\th\t70\n", "iHello\t\th\t70\n", "Hello\n"},
      {"i\t/x\n", "i\t/x\n", "i\t/x\n"},
  };
  for (const Case& c : cases) {
    std::string shown = testing::PrintToString(c.in);
    EXPECT_EQ(infoOf(c.in), c.built) << shown;
    EXPECT_EQ(infoOf(c.built), c.built) << shown;
    EXPECT_EQ(textOf(c.built), c.undone) << shown;
    // Among other lines, and against the rules line by line.
    std::string map = "Hello\n" + c.in + (c.in.back() == '\n' ? "1M\t/\th\t70\n" : "");
    for (Direction direction : {toInfo, toText})
      EXPECT_EQ(run(map, direction), convertLineByLine(map, direction)) << shown;
  }
}

// A long line whose TAB is far from its start, through windows much
// shorter than the line: each window goes on where the last one ended.
TEST(Conversion, LongLineWithATabNearItsEnd) {
  std::string text(size_t{1} << 20, 'x');
  for (size_t window : {size_t{1} << 10, size_t{4093}, size_t{1} << 16})
    EXPECT_EQ(run(text + "\t|\n", toInfo, window), "i" + text + std::string(8, ' ') + "|" + fields + "\n")
        << window;
}

TEST(Conversion, BuildingTwiceChangesNothing) {
  std::string map = "Title\r\n\n  indented\n1Up\t/\th\t70\nx\ty\tz\n\t\t\t\nlast";
  std::string once = infoOf(map);
  EXPECT_EQ(infoOf(once), once);
  EXPECT_EQ(firstChange(once, toInfo, ListingSearch(once)), once.size());
  EXPECT_EQ(textOf(once),
            "Title\n\n  indented\n1Up\t/\th\t70\nx       y       z\n" + std::string(24, ' ') + "\nlast\n");
}

TEST(Conversion, FirstChange) {
  struct Case {
    std::string in;
    size_t toInfo, toText;  // npos: nothing changes
  } cases[] = {
      {"", std::string::npos, std::string::npos},
      {"text\n", 0, std::string::npos},
      {"1M\t/\th\t70\n1N\t/\th\t70\nlast", 20, std::string::npos},
      {"1M\t/\th\t70\niX" + fields + "\n", std::string::npos, 10},
      {"1M\t/\th\t70\n", std::string::npos, std::string::npos},  // an LF at the end adds no line
      {"\tb\tc\td\n", 0, std::string::npos},
      {"!Title\r\n# note\n=inc\n*\n.\n\n", std::string::npos, std::string::npos},
      {"!Title\n!later\n", std::string::npos, std::string::npos},
      {"!Title\n-x\n:png=g\n*\r\n", std::string::npos, std::string::npos},
      {"!Title\n-x\n:png=g\n", 7, std::string::npos},
      {"1M\t/\th\t70\n.\nx\n", 10, std::string::npos},
      {"1M\t/\th\t70\ni\t\th\t70\n", 10, 10},
  };
  for (const Case& c : cases) {
    auto expect = [&](size_t at) { return at == std::string::npos ? c.in.size() : at; };
    EXPECT_EQ(firstChange(c.in, toInfo, ListingSearch(c.in)), expect(c.toInfo)) << testing::PrintToString(c.in);
    EXPECT_EQ(firstChange(c.in, toText, ListingSearch(c.in)), expect(c.toText)) << testing::PrintToString(c.in);
    // Everything before the first change comes out as it was.
    for (Direction direction : {toInfo, toText}) {
      size_t at = firstChange(c.in, direction, ListingSearch(c.in));
      EXPECT_EQ(run(c.in, direction).substr(0, at), c.in.substr(0, at));
    }
  }
}

// Windows and slices cut the output and the input anywhere; wherever
// they cut, the bytes must be those of the rules applied line by line.
TEST(Conversion, AnyWindowAndSliceGiveTheSameBytes) {
  const std::string built = reference::infoLine("Welcome\r\n", false) + reference::infoLine("Bye\t!", true);
  const std::string fixtures[] = {
      "Welcome\r\n\r\n1Link\t/sel\thost\t70\r\nBye",              // CR LF pairs at every window cut
      "a\tb\tc\n\t\t\t\n\tx\ty\tz\ncaf\xc3\xa9\tcr\xc3\xa8me\n",  // TABs to expand
      std::string(150, 'x') + "\n" + std::string(70, '\t') + "\nshort\n" + std::string(100, 'y'),
      built + "iOld\tfour\tfields\there\n" + built,
      "\n\n\n\nlast line without LF",
      // Titles; the lines that shape the listing of a lone "*", which
      // stands in another slice; the lone "." at the end and the blank
      // lines after it end the menu, wherever a slice begins.
      "!Title\r\n#c\t1\n=inc\n-x\n:png=g\r\nHi\n!later\n.\nmid\n*\ni\t\th\t70\r\n\t\t\t\tart\n.\r\n\n   \n\r\n  ",
      "-x\n:png=g\r\n- item\nHi\n-y",
  };
  for (const std::string& in : fixtures) {
    for (Direction direction : {toInfo, toText}) {
      std::string expect = convertLineByLine(in, direction);
      for (size_t window = 1; window <= 48; ++window)
        ASSERT_EQ(run(in, direction, window), expect) << window << " " << testing::PrintToString(in);
      for (size_t slice = 1; slice <= 48; ++slice)
        for (size_t window : {size_t{1}, size_t{5}, size_t{64}, size_t{4096}})
          ASSERT_EQ(run(in, direction, window, slice), expect)
              << slice << "/" << window << " " << testing::PrintToString(in);
    }
  }
}

TEST(Conversion, AgreesWithTheRulesOnRandomMaps) {
  std::mt19937 rng(11);
  // Short lines full of TABs, CRs and UTF-8, long lines with few LFs
  // that span many 64-byte blocks, and short lines of the bytes that
  // begin directives, with blank lines after a "." at times and a lone
  // "*" or none.
  const std::string alphabets[] = {
      {'a', 'i', ' ', '\t', '\t', '\r', '\n', '\n', '\0', '\xff', '\xc3', '\xa9'},
      "abcdefghijklmnopqrstuvwxyz  \t\n",
      "#!=*~%-:..i  \t\r\n\n\n",
  };
  for (int round = 0; round < 4500; ++round) {
    const std::string& alphabet = alphabets[round % 3];
    std::string in(rng() % (round % 3 == 1 ? 2000 : 300), 'x');
    for (char& c : in)
      c = alphabet[rng() % alphabet.size()];
    if (round / 3 % 3 == 0)
      in = infoOf(in);  // so that deconstructing has info lines to work on
    size_t window = 1 + rng() % (round % 4 == 0 ? 7 : 600);
    size_t slice = rng() % 200;
    for (Direction direction : {toInfo, toText})
      ASSERT_EQ(run(in, direction, window, slice), convertLineByLine(in, direction))
          << window << " " << slice << " " << testing::PrintToString(in);
  }
}

TEST(Conversion, LongLines) {
  std::string text(100000, 'x');
  EXPECT_EQ(infoOf(text + "\n" + text), "i" + text + fields + "\ni" + text + fields);
  EXPECT_EQ(textOf("i" + text + fields + "\n"), text + "\n");
  EXPECT_EQ(run(text + "\tend\n", toInfo, 7), "i" + text + "        end" + fields + "\n");
  std::string menu = "1" + text + "\t/\th\t70\r\n";
  EXPECT_EQ(run(menu + menu, toText, 1000, 4096), menu + menu);
}

// A line of more than 2^31 TABs, without 2 GiB of memory: the same
// pages of TABs mapped over and over.
TEST(Conversion, LineOfMoreThan2GiBOfTabs) {
  const size_t page = sysconf(_SC_PAGESIZE), chunk = size_t{64} << 20, repeats = 33;
  int fd = memfd_create("tabs", 0);
  if (fd < 0)
    GTEST_SKIP() << "no memfd_create here";
  size_t fileSize = 2 * page + chunk;
  ASSERT_EQ(ftruncate(fd, fileSize), 0);
  auto* file = static_cast<char*>(mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(file, MAP_FAILED);
  std::memset(file, '\t', fileSize);
  file[fileSize - 1] = '\n';
  size_t viewSize = 2 * page + repeats * chunk;
  auto* view = static_cast<char*>(mmap(nullptr, viewSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(view, MAP_FAILED);
  auto place = [&](size_t at, size_t size, off_t from) {
    return mmap(view + at, size, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, from) != MAP_FAILED;
  };
  bool mapped = place(0, page, 0);
  for (size_t r = 0; r < repeats; ++r)
    mapped = mapped && place(page + r * chunk, chunk, page);
  mapped = mapped && place(page + repeats * chunk, page, page + chunk);
  std::string_view line(view, viewSize);
  if (mapped) {
    ASSERT_GT(line.size(), size_t{1} << 31);
    for (char first : {'x', 'i'}) {
      file[0] = first;  // the first page of the view is the file's first page
      // A menu line: nothing to build, but for an info line that shows
      // nothing; deconstructed only when of type i.
      EXPECT_EQ(firstChange(line, toInfo, ListingSearch(line)), first == 'i' ? 0 : line.size()) << first;
      EXPECT_EQ(firstChange(line, toText, ListingSearch(line)), first == 'i' ? 0 : line.size()) << first;
    }
    EXPECT_EQ(run(line, toText, 4096), "\n");  // "i" and its text: nothing before the first TAB
    EXPECT_EQ(run(line, toInfo, 4096), "i" + fields + "\n");
  }
  munmap(view, viewSize);
  munmap(file, fileSize);
  close(fd);
  if (!mapped)
    GTEST_SKIP() << "could not map the pages";
}

}  // namespace
