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
    ASSERT_EQ(specialMask(block.data()), naiveMask(block.data(), '\n') | naiveMask(block.data(), '\t'))
        << testing::PrintToString(block);
  }
}
