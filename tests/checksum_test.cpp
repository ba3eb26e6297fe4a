// The checksum against a plain version that takes the whole input at
// once, and against the changes to a file it is there to see.
#include "checksum.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The same sum, the slow and obvious way: the bytes padded with zeros
// to whole 128-byte blocks, each block's sixteen words into the sixteen
// lanes, then the length and the lanes mixed.
uint64_t plainSum(const std::string& bytes) {
  const uint64_t k1 = 0x9E3779B97F4A7C15, k2 = 0xC2B2AE3D27D4EB4F;
  auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  auto mix = [](uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCD;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53;
    return x ^ (x >> 33);
  };
  std::string padded = bytes;
  padded.resize((bytes.size() + 127) / 128 * 128, '\0');
  uint64_t lanes[16];
  for (size_t i = 0; i < 16; ++i)
    lanes[i] = (k1 * (2 * i + 1)) ^ k2;
  for (size_t block = 0; block < padded.size(); block += 128)
    for (size_t i = 0; i < 16; ++i) {
      uint64_t word;
      std::memcpy(&word, padded.data() + block + 8 * i, 8);
      lanes[i] = rotl((lanes[i] + word) * k1, 31);
    }
  uint64_t h = bytes.size() * k1;
  for (uint64_t lane : lanes)
    h = mix(h ^ lane) * k2;
  return mix(h);
}

uint64_t sumOf(const std::string& bytes) {
  Checksum c;
  c.add(bytes);
  return c.sum();
}

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& ch : s)
    ch = static_cast<char>(rng());
  return s;
}

TEST(Checksum, MatchesThePlainVersionHoweverTheInputIsCut) {
  std::mt19937 rng(7);
  for (size_t n : {0, 1, 7, 8, 63, 64, 65, 127, 128, 129, 255, 256, 1000, 4096, 100000}) {
    std::string bytes = randomBytes(rng, n);
    uint64_t want = plainSum(bytes);
    EXPECT_EQ(sumOf(bytes), want) << n << " bytes at once";
    for (int trial = 0; trial < 20; ++trial) {
      Checksum c;
      std::vector<size_t> cuts;
      for (size_t at = 0; at < n;) {
        // Pieces of every size around a block, and empty ones.
        size_t piece = std::min<size_t>(n - at, rng() % (trial % 2 ? 300 : 5000));
        c.add(std::string_view(bytes).substr(at, piece));
        cuts.push_back(piece);
        at += piece;
      }
      EXPECT_EQ(c.sum(), want) << n << " bytes in pieces " << testing::PrintToString(cuts);
    }
  }
}

// Where the CPU takes eight words at once, those rounds against the
// portable ones: from every alignment, over every count of blocks up to
// a few, and over many.
TEST(Checksum, WideRoundsAreThePortableOnes) {
  if (!Checksum::roundsAreWide())
    GTEST_SKIP() << "this CPU takes one word at a time: the portable rounds are the only ones";
  std::mt19937 rng(5);
  std::string bytes = randomBytes(rng, 64 * Checksum::block + 64);
  for (size_t offset = 0; offset < 64; ++offset)
    for (size_t blocks : {1, 2, 3, 64}) {
      uint64_t wide[Checksum::lanes], portable[Checksum::lanes];
      for (size_t i = 0; i < Checksum::lanes; ++i)
        wide[i] = portable[i] = rng();
      Checksum::rounds(wide, bytes.data() + offset, blocks * Checksum::block);
      Checksum::roundsPortable(portable, bytes.data() + offset, blocks * Checksum::block);
      EXPECT_EQ(std::memcmp(wide, portable, sizeof wide), 0) << blocks << " blocks from byte " << offset;
    }
}

// Where the C library tells, its answer and the CPU's own, asked as
// velm asks it on the other C libraries, are the same; elsewhere they
// are one.
TEST(Checksum, TheCpuSaysWhatTheLibrarySays) {
  EXPECT_EQ(Checksum::cpuHasWideRounds(), Checksum::roundsAreWide());
}

TEST(Checksum, SumSoFarLeavesTheStreamAsItIs) {
  std::string bytes = "a map that is longer than one block of the sum, and then some";
  Checksum c;
  c.add(bytes.substr(0, 10));
  EXPECT_EQ(c.sum(), plainSum(bytes.substr(0, 10)));
  c.add(bytes.substr(10));
  EXPECT_EQ(c.sum(), plainSum(bytes));
}

// What another program leaves in a file: a byte changed anywhere, bytes
// swapped, zeros where a truncate and a later write left a hole, zeros
// added at the end by a cut that extended the file.
TEST(Checksum, TellsTheChangesAFileGoesThrough) {
  std::mt19937 rng(11);
  std::string original = randomBytes(rng, 3000);
  uint64_t sum = sumOf(original);
  for (size_t at : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{127}, size_t{128}, size_t{1500},
                    original.size() - 1}) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = original;
      changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
      EXPECT_NE(sumOf(changed), sum) << "bit " << bit << " of byte " << at;
    }
  }
  std::string swapped = original;
  std::swap(swapped[100], swapped[200]);
  ASSERT_NE(swapped, original);
  EXPECT_NE(sumOf(swapped), sum);
  std::string wordsSwapped = original.substr(32, 32) + original.substr(0, 32) + original.substr(64);
  EXPECT_NE(sumOf(wordsSwapped), sum);
  std::string blocksSwapped = original.substr(128, 128) + original.substr(0, 128) + original.substr(256);
  EXPECT_NE(sumOf(blocksSwapped), sum);
  std::string hole = original;
  std::fill(hole.begin(), hole.begin() + 1000, '\0');
  EXPECT_NE(sumOf(hole), sum);
  // Zeros at the end are padding inside the sum: only the length tells.
  for (size_t extra : {1, 5, 32, 128, 1000})
    EXPECT_NE(sumOf(original + std::string(extra, '\0')), sum) << extra << " zeros added";
  EXPECT_NE(sumOf(std::string(128, '\0')), sumOf(std::string(129, '\0')));
  EXPECT_NE(sumOf(""), sumOf(std::string(1, '\0')));
}

}  // namespace
