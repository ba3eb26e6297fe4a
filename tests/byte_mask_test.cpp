#include "byte_mask.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

static uint64_t naiveMask(const char* p, char c) {
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i)
    m |= static_cast<uint64_t>(p[i] == c) << i;
  return m;
}

TEST(ByteMask, MatchesEveryByteValue) {
  // Every byte value, and runs of the wanted byte next to bytes one
  // above and below it, where a carry between bytes would show.
  std::mt19937 rng(7);
  std::string block(64, '\0');
  for (int c = 0; c < 256; ++c) {
    for (int round = 0; round < 50; ++round) {
      for (char& b : block) {
        int pick = rng() % 4;
        b = static_cast<char>(pick == 0 ? c : pick == 1 ? c + 1 : pick == 2 ? c - 1 : rng());
      }
      char wanted = static_cast<char>(c);
      uint64_t expect = naiveMask(block.data(), wanted);
      ASSERT_EQ(byteMaskPortable(block.data(), wanted), expect) << c;
    }
  }
}

TEST(ByteMask, SpecialMaskIsLfsAndTabs) {
  std::mt19937 rng(9);
  const char bytes[] = {'\n', '\t', '\v', '\b', '\r', ' ', 'a', '\0', '\xff', '\x89', '\x8a'};
  std::string block(64, '\0');
  for (int round = 0; round < 20000; ++round) {
    for (char& b : block)
      b = bytes[rng() % sizeof bytes];
    ASSERT_EQ(lfTabMask(block.data()), naiveMask(block.data(), '\n') | naiveMask(block.data(), '\t'))
        << testing::PrintToString(block);
  }
}

TEST(ByteMask, CountMasked) {
  // Lengths around the 16-byte steps and past the 255 steps after which
  // the per-byte counters are summed; all continuation bytes at the
  // longest, where a counter that wraps would show.
  std::mt19937 rng(5);
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{255 * 16},
                   size_t{255 * 16 + 1}, size_t{3 * 255 * 16 + 9}}) {
    for (int fill = 0; fill < 3; ++fill) {
      std::string s(n, '\0');
      for (char& b : s)
        b = static_cast<char>(fill == 0 ? rng() : fill == 1 ? 0x80 + rng() % 64 : 0xC0 + rng() % 64);
      size_t expect = 0;
      for (char b : s)
        expect += (static_cast<unsigned char>(b) & 0xC0) == 0x80;
      ASSERT_EQ(countMasked(s.data(), s.size(), 0xC0, 0x80), expect) << n << " " << fill;
    }
  }
}
