#include "byte_mask.h"

#include <bit>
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
      ASSERT_EQ(byteMask(block.data(), wanted), expect) << c;
      ASSERT_EQ(byteMaskPortable(block.data(), wanted), expect) << c;
    }
  }
}

TEST(ByteMask, CountBits) {
  std::mt19937_64 rng(7);
  for (uint64_t x : {uint64_t{0}, ~uint64_t{0}, uint64_t{1} << 63, uint64_t{0x8000000000000001}})
    EXPECT_EQ(countBits(x), std::popcount(x));
  for (int i = 0; i < 10000; ++i) {
    uint64_t x = rng();
    ASSERT_EQ(countBits(x), std::popcount(x)) << x;
  }
}
