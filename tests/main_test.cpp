// The command line as the user meets it: one map, one run, and what
// velm prints, returns and leaves in the file. The file side's promises
// are in refusal_test.cpp, restore_test.cpp, lock_test.cpp and
// streams_test.cpp.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "fixture.h"
#include "maps.h"
#include "process.h"

using namespace velm_test;

namespace {

// Stderr is compared byte for byte, so each TAB and the final LF count here. Help cases expect
// this text alone, while flag errors expect one diagnostic line in front of it.
const std::string usage =
    "velm - tabwright\n"
    "\n"
    "syntax: velm [flags...] [filepath]\n"
    "\n"
    "example: velm -d ~/gopher/phlog/gophermap\n"
    "\n"
    "        default\n"
    "        convert plain text lines to type 'i'\n"
    "\n"
    "  -d\tDeconstruct a gophermap's comments back to regular text\n"
    "  -foot string\n"
    "    \tPath to a file containing footer content\n"
    "  -head string\n"
    "    \tPath to a file containing header content\n";

// Expected on standard output, not stderr, and only for a -head with a value: "-head=" gives no
// notice. It comes before the footer's notice even when -foot is given first, and before a failure
// to open the map.
const std::string headNotice =
    "Header functionality is not built yet, proceeding with general gophermap conversion...\n";
const std::string footNotice =
    "Footer functionality is not built yet, proceeding with general gophermap conversion...\n";

// ---------------------------------------------------------------------------
// Plain command-line cases: one map, one run.

struct Case {
  std::string name;
  std::vector<std::string> args;      // "{map}" stands for the map's path
  std::optional<std::string> before;  // none: there is no file
  // In the table 0 is a finished conversion, 1 a wrong argument count or a map that cannot be
  // opened, and 2 help or a flag error.
  int status;
  // Compared whole, so a message without a final LF, such as the argument count, must stay without
  // one.
  std::string out, err;               // "{map}" stands for the map's path here too
  // Where a run fails on an existing map this repeats before, which checks that the file kept its
  // bytes.
  std::optional<std::string> after;   // none: there is still no file
  // Last and with a default, so that rows can leave it out; only the two rows with a dashed path
  // set it to "-map".
  std::string mapName = "gophermap";  // relative to the folder velm runs in
};

// const, so that "a" + spaces(7) makes a new string: GCC 12 warns
// wrongly (-Wrestrict) where it inserts the literal into the temporary.
const std::string spaces(size_t n) { return std::string(n, ' '); }

// Rows fill Case in member order, so moving a member breaks the table. Expected maps have their
// TABs already expanded: in "Name\tSize" the word ends at column 4, so four spaces reach the stop
// at 8, while "abcdefgh" ends on a stop and a full eight follow. A two-byte UTF-8 character takes
// one column, so seven follow it.
std::vector<Case> commandLineCases() {
  // Serves as input where -d must give "A\nB\n", and as expected output where velm must build, as
  // with -d=false or when -head has taken -d as its value.
  const std::string built = "iA" + fields + "\niB" + fields + "\n";
  // The number follows directly and counts what is left after the flags. Flags end at the first
  // path, so a -d after it makes 2, and so does "false" after -d, because -d takes its value only
  // behind an equals sign.
  const std::string count = "Incorrect number of arguments. Expected 1, got ";
  // A case a line, or as few as it takes.
  // clang-format off
  std::vector<Case> cases = {
      // The two directions.
      {"text lines become info lines", {"{map}"}, example, 0, "", "", exampleBuilt},
      {"building a built map changes nothing", {"{map}"}, exampleBuilt, 0, "", "", exampleBuilt},
      {"-d turns info lines back into text", {"-d", "{map}"}, exampleBuilt, 0, "", "", exampleText},
      {"-d on text changes nothing", {"-d", "{map}"}, exampleText, 0, "", "", exampleText},
      {"-d copies what is not an info line",
       {"-d", "{map}"},
       "ihello\tx\n1M\ta\tb\t70\n\tia\tb\t70\td\nplain\niT\tx\ty\tz\ni" + fields + "\niA\tx\ty\t70",
       0, "", "",
       "ihello\tx\n1M\ta\tb\t70\n\tia\tb\t70\td\nplain\niT\tx\ty\tz\n\nA\n"},
      {"links without host or port stay links",
       {"{map}"},
       "Phlog\n1Phlog\t/phlog\n0About\tabout.txt\texample.org\r\nihello\t\nOpen:\tMon-Fri\nhWeb\tURL:x",
       0, "", "",
       info("Phlog") + "1Phlog\t/phlog\n0About\tabout.txt\texample.org\r\nihello\t\n" +
           info("Open:   Mon-Fri") + "hWeb\tURL:x"},
      {"what a server reads as its own stays as written",
       {"{map}"},
       "!Title\r\n# note\n#0Draft\t/draft.txt\n=components/header\nText\n\t\t\t\t\t\t\t _\n*\n"
       "i\t\tgopher.example\t70\ni  \t\r\n.\n\n",
       0, "", "",
       "!Title\r\n# note\n#0Draft\t/draft.txt\n=components/header\n" + info("Text") + info(spaces(57) + "_") +
           "*\n" + info("") + info("  ") + ".\n\n"},
      {"-d gives back every directive velm kept",
       {"-d", "{map}"},
       "!Title\r\n# note\n#0Draft\t/draft.txt\n=components/header\n" + info("Text") + "*\n" + info("  ") +
           ".\n\n",
       0, "", "",
       "!Title\r\n# note\n#0Draft\t/draft.txt\n=components/header\nText\n*\n  \n.\n\n"},
      {"the same forms where a server reads no directive are text",
       {"{map}"},
       "Hi\n !later\n.\nmore\n=\n= x\n**\n-hidden\n:png=g\n",
       0, "", "",
       info("Hi") + info(" !later") + info(".") + info("more") + info("=") + info("= x") + info("**") +
           info("-hidden") + info(":png=g")},
      {"CR and LF go from the end of the display text",
       {"{map}"},
       "a\r\n1M\t/\th\t70\r\nb\r\r\n\n\r",
       0, "", "",
       info("a") + "1M\t/\th\t70\r\n" + info("b") + info("") + "i" + fields},
      {"an input ending in LF gets no extra line", {"{map}"}, "x\n", 0, "", "", info("x")},

      // Which lines are menu lines.
      {"three TABs after a first byte make a menu line", {"{map}"}, "a\tb\tc\t70\n", 0, "", "",
       "a\tb\tc\t70\n"},
      {"a line beginning with a TAB is text, however many TABs it holds", {"{map}"}, "\ta\tb\t70\td\n", 0, "",
       "", info(spaces(8) + "a" + spaces(7) + "b" + spaces(7) + "70" + spaces(6) + "d")},
      // The port field decides: empty or a number, spaces around it allowed.
      {"empty port, CR LF", {"{map}"}, "a\t\t\t\r\n", 0, "", "", "a\t\t\t\r\n"},
      {"port with spaces around it", {"{map}"}, "1x\t/s\th\t 70 \n", 0, "", "", "1x\t/s\th\t 70 \n"},
      {"port before a fourth TAB", {"{map}"}, "1x\t/s\th\t70\t+\n", 0, "", "", "1x\t/s\th\t70\t+\n"},
      {"a table of text with three TABs is text", {"{map}"}, "Name\tSize\tOwner\tDate\n", 0, "", "",
       info("Name    Size    Owner   Date")},
      {"port with a sign", {"{map}"}, "1x\t/s\th\t+70\n", 0, "", "", info("1x      /s      h       +70")},
      {"port with a space inside", {"{map}"}, "1x\t/s\th\t7 0\n", 0, "", "",
       info("1x      /s      h       7 0")},
      {"port of spaces only", {"{map}"}, "1x\t/s\th\t   \n", 0, "", "", info("1x      /s      h" + spaces(10))},
      {"a word as the port, before a fourth TAB", {"{map}"}, "1x\t/s\th\tgopher\t+\n", 0, "", "",
       info("1x      /s      h       gopher  +")},
      {"three TABs after a TAB make a text line", {"{map}"}, "\ta\tb\tc\n", 0, "", "",
       info(spaces(8) + "a" + spaces(7) + "b" + spaces(7) + "c")},
      {"two TABs make a text line", {"{map}"}, "a\tb\tc\n", 0, "", "",
       info("a" + spaces(7) + "b" + spaces(7) + "c")},

      // TABs in display text become spaces up to the next multiple of 8.
      {"TAB after a word", {"{map}"}, "Name\tSize\n", 0, "", "", info("Name    Size")},
      {"line beginning with a TAB", {"{map}"}, "\tx\n", 0, "", "", info(spaces(8) + "x")},
      {"TAB one column before a stop", {"{map}"}, "abcdefg\tx\n", 0, "", "", info("abcdefg x")},
      {"TAB on a stop", {"{map}"}, "abcdefgh\tx\n", 0, "", "", info("abcdefgh" + spaces(8) + "x")},
      {"TAB at the end", {"{map}"}, "a\t\n", 0, "", "", info("a" + spaces(7))},
      {"two-byte character before a TAB", {"{map}"}, "\xc3\xa9\ty\n", 0, "", "",
       info("\xc3\xa9" + spaces(7) + "y")},
      {"three-byte characters before a TAB, last line without LF", {"{map}"},
       "\xe6\x97\xa5\xe6\x9c\xac\tz", 0, "", "", "i\xe6\x97\xa5\xe6\x9c\xac" + spaces(6) + "z" + fields},
      {"a continuation byte with nothing before it takes no column", {"{map}"}, "\x80\tx\n", 0, "",
       "", info("\x80" + spaces(8) + "x")},
      {"a lone lead byte takes a column", {"{map}"}, "\xc3\tx\n", 0, "", "",
       info("\xc3" + spaces(7) + "x")},
      {"TAB before CR LF", {"{map}"}, "a\tb\r\n", 0, "", "", info("a" + spaces(7) + "b")},
      {"-d of expanded info lines gives the expanded text",
       {"-d", "{map}"},
       info("Name    Size") + info(spaces(8) + "x") + info("\xc3\xa9" + spaces(7) + "y"),
       0, "", "",
       "Name    Size\n" + spaces(8) + "x\n\xc3\xa9" + spaces(7) + "y\n"},

      // Direction flag forms.
      {"-d", {"-d", "{map}"}, built, 0, "", "", "A\nB\n"},
      {"--d", {"--d", "{map}"}, built, 0, "", "", "A\nB\n"},
      {"-d=false", {"-d=false", "{map}"}, "iA" + fields + "\nB\n", 0, "", "", built},
      {"--d=True", {"--d=True", "{map}"}, built, 0, "", "", "A\nB\n"},
      {"-head takes -d as its value", {"-head", "-d", "{map}"}, "iA" + fields + "\nB\n", 0, headNotice,
       "", built},

      // Empty file.
      {"empty file, build", {"{map}"}, "", 0, "", "", ""},
      {"empty file, -d=0", {"-d=0", "{map}"}, "", 0, "", "", ""},
      {"empty file, -d", {"-d", "{map}"}, "", 0, "", "", ""},

      // Help.
      {"-h", {"-h", "{map}"}, example, 2, "", usage, example},
      {"--h", {"--h", "{map}"}, example, 2, "", usage, example},
      {"-help", {"-help", "{map}"}, example, 2, "", usage, example},
      {"--help", {"--help", "{map}"}, example, 2, "", usage, example},

      // Command-line errors: the diagnostic and the usage text.
      {"unknown flag", {"-x", "{map}"}, example, 2, "", "flag provided but not defined: -x\n" + usage,
       example},
      {"three dashes", {"---d", "{map}"}, example, 2, "", "bad flag syntax: ---d\n" + usage, example},
      {"flag without its argument", {"-d", "-head"}, example, 2, "",
       "flag needs an argument: -head\n" + usage, example},
      {"bad boolean", {"-d=maybe", "{map}"}, example, 2, "",
       "invalid boolean value \"maybe\" for -d: not valid boolean syntax\n" + usage, example},
      {"bad boolean, bytes quoted", {"-d=\xff\n", "{map}"}, example, 2, "",
       "invalid boolean value \"\\xff\\n\" for -d: not valid boolean syntax\n" + usage, example},
      {"a dashed path without -- is a flag", {"{map}"}, "t\n", 2, "",
       "flag provided but not defined: -map\n" + usage, "t\n", "-map"},

      // Argument count: no LF, and no notice before the count is right.
      {"no arguments", {}, example, 1, count + "0", "", example},
      {"-d alone", {"-d"}, example, 1, count + "0", "", example},
      {"two paths", {"{map}", "{map}"}, example, 1, count + "2", "", example},
      {"a flag after the path", {"{map}", "-d"}, example, 1, count + "2", "", example},
      {"-d takes no separate value", {"-d", "false", "{map}"}, example, 1, count + "2", "", example},
      {"two paths after -head", {"-head", "h", "{map}", "{map}"}, example, 1, count + "2", "", example},

      // Notices, in their order, before the conversion.
      {"-head", {"-head", "header.txt", "{map}"}, "t\n", 0, headNotice, "", info("t")},
      {"empty -head", {"-head=", "{map}"}, "t\n", 0, "", "", info("t")},
      {"--foot=", {"--foot=f", "{map}"}, "t\n", 0, footNotice, "", info("t")},
      {"head notice first", {"-foot", "f", "-head", "h", "{map}"}, "t\n", 0, headNotice + footNotice, "",
       info("t")},
      {"the header file is never opened, and the notice comes first",
       {"-head", "no-such-header", "{map}"}, std::nullopt, 1,
       headNotice + "Unable to open file for reading: {map}", "", std::nullopt},

      // The path.
      {"-- before a dashed path", {"--", "{map}"}, "t\n", 0, "", "", info("t"), "-map"},
      {"missing file is not created", {"{map}"}, std::nullopt, 1, "Unable to open file for reading: {map}",
       "", std::nullopt},
      {"missing file is not created by -d", {"-d", "{map}"}, std::nullopt, 1,
       "Unable to open file for reading: {map}", "", std::nullopt},
  };
  // clang-format on

  // Lines far past any read buffer or window, NUL and other bytes, and
  // enough input for the conversion on several threads.
  std::string line(alone, 'x');
  // The input below holds this line twice, so it is longer than 2 * alone. Should the constants
  // change so that this falls short of parallelFrom, the build stops, rather than the case quietly
  // missing the threads.
  static_assert(2 * alone >= parallelFrom);
  // The length is given because a string made from the bare literal would end at its leading NUL
  // and append nothing.
  line += std::string("\0\xff\r", 3);
  std::string text = line.substr(0, line.size() - 1);  // the CR goes
  // The long line comes once before an LF and once at the end of the file without one. Both lose
  // their CR, but only the first gets an LF after its fields, so the last is spelled out instead
  // of using info().
  cases.push_back({"long lines and odd bytes",
                   {"{map}"},
                   line + "\n1M\t/\th\t70\r\n" + line,
                   0,
                   "",
                   "",
                   info(text) + "1M\t/\th\t70\r\ni" + text + fields});
  // Titles, the lines that shape the listing in the first slices and a
  // lone "*" in the last, and a lone "." at the end, in a map that
  // converter threads take in slices; with -d, each kept line stays.
  const TextMap& big = mapOf<pastConverters>();
  // The "*" on the last line acts on lines far above it: because of it "-hidden.txt" and ":png=g"
  // at the top stay as written, so converting the first slice depends on the end of the map. "-
  // item" becomes an info line even so.
  const std::string listed = "!Title\n-hidden.txt\n:png=g\r\n- item\n" + big.text + "!Second title\n-x\n*\r\n";
  const std::string listedBuilt =
      "!Title\n-hidden.txt\n:png=g\r\n" + info("- item") + big.built + "!Second title\n-x\n*\r\n";
  // The "." stays because only a blank line follows it, and that blank line stays too. In the
  // earlier row where "more" comes after the ".", the same line turns into info(".").
  cases.push_back({"titles and the end of the menu in a map converted on threads",
                   {"{map}"},
                   "!Title\n" + big.text + "!Second title\n.\r\n\n",
                   0,
                   "",
                   "",
                   "!Title\n" + big.built + "!Second title\n.\r\n\n"});
  // A "." after the "*" must neither cancel its effect on the first lines nor become text itself.
  cases.push_back({"a listing shaped by its lines in a map converted on threads",
                   {"{map}"},
                   listed + ".\n",
                   0,
                   "",
                   "",
                   listedBuilt + ".\n"});
  // Info lines already have three TABs and the number 1 as their port, so they are menu lines to
  // copy, and a second build must add no second set of fields.
  cases.push_back({"the same map built again", {"{map}"}, listedBuilt, 0, "", "", listedBuilt});
  // The expected text equals listed byte for byte: the build loses nothing here, since the text
  // lines hold no TAB to expand and no CR to drop.
  cases.push_back({"the same map deconstructed",
                   {"-d", "{map}"},
                   listedBuilt,
                   0,
                   "",
                   "",
                   "!Title\n-hidden.txt\n:png=g\r\n- item\n" + big.text + "!Second title\n-x\n*\r\n"});
  // Without the "*" the first two lines are ordinary text: they get fields, and the CR of ":png=g"
  // goes.
  cases.push_back({"its lines without the listing",
                   {"{map}"},
                   "-hidden.txt\n:png=g\r\n" + big.text,
                   0,
                   "",
                   "",
                   info("-hidden.txt") + info(":png=g") + big.built});
  return cases;
}

TEST_F(Velm, CommandLine) {
  // A copy, because the placeholders in it are replaced in place below.
  for (Case c : commandLineCases()) {
    SCOPED_TRACE(c.name);
    std::string map = path(c.mapName);
    // All but two cases use the same name, so the map of the case before would otherwise still be
    // there for those that need a missing file. Removing a name that does not exist is no error.
    fs::remove(map);
    // An empty string still writes a file, of no bytes; only nullopt leaves the map missing.
    if (c.before)
      writeFile(map, *c.before);
    // The bare name goes in, not the full path, so that "-map" reaches velm as an argument
    // beginning with a dash.
    for (std::string& a : c.args)
      replaceAll(a, "{map}", c.mapName);
    replaceAll(c.out, "{map}", c.mapName);
    replaceAll(c.err, "{map}", c.mapName);

    // Running in the test folder is what makes the bare name lead to the map written above.
    Result r = velm(c.args, {.cwd = dir.string()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.after) {
      std::string got = contents(map);
      // EXPECT_EQ would print both maps whole on a mismatch. When either is past 4096 bytes the
      // comparison is a plain bool, and describe supplies the message instead.
      if (got.size() > 4096 || c.after->size() > 4096)
        EXPECT_TRUE(got == *c.after) << describe(got, *c.after);
      else
        EXPECT_EQ(got, *c.after);
    } else {
      // symlink_status does not follow links, so even a dangling symlink left under this name
      // counts as existing and fails the case.
      EXPECT_FALSE(fs::exists(fs::symlink_status(map)));
    }
  }
}

}  // namespace
