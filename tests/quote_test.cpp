/*
 * Checks quote against exact expected strings, and isPrintable against code points on both sides
 * of its decision. The tables overlap: U+2028, which isPrintable must reject, must come out of
 * quote as an escape.
 */
#include "quote.h"

#include <string>

#include <gtest/gtest.h>

#include "printable.h"

using namespace std::string_literals;

TEST(Quote, Escapes) {
  struct Case {
    // The row starting with \0 needs its s suffix: from a plain literal, in would be empty.
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"a b~", R"("a b~")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0\x01\x1f\x7f"s, R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen, a format character
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag, a format character
      {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},  // unassigned
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // U+FFFD itself is a symbol
      {"\xff", R"("\xff")"},
      {"\x80z", R"("\x80z")"},
      {"\xc3", R"("\xc3")"},  // cut short
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xf5\x80", R"("\xf5\x80")"},
      {"\xe2\x28\xa1", R"("\xe2(\xa1")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quote(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Quote, PrintableCategories) {
  struct Case {
    // Wide enough for values that are no characters: the surrogate 0xD800, and 0x110000, one past
    // the last code point.
    char32_t r;
    bool printable;
  } cases[] = {
      {U' ', true},     {U'~', true},      {0x7F, false},     {0x1F, false},   {0xA0, false},
      {0xA1, true},     {0x300, true},     {0x661, true},     {0x2028, false}, {0x2029, false},
      {0x3000, false},  {0x4E00, true},    {0x9FFF, true},    {0xAC00, true},  {0xD7A3, true},
      {0xD800, false},  {0xFEFF, false},   {0xFFFD, true},    {0x1F600, true}, {0x20000, true},
      {0xF0000, false}, {0x10FFFF, false}, {0x110000, false},
  };
  // The cast makes a failure show the code point as a hex number.
  for (const Case& c : cases)
    EXPECT_EQ(isPrintable(c.r), c.printable) << std::hex << static_cast<unsigned>(c.r);
}
