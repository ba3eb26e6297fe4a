// The read-back on its own: a file against the stretches' sums and the
// original's unchanged start, on one thread and on several, and what it
// finds when a byte, the length or the reading itself is wrong.
#include "read_back.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "checksum.h"
#include "files.h"
#include "fixture.h"

using namespace velm_test;

namespace {

class ReadBackTest : public Velm {
 protected:
  // The proof for new content that keeps original's first `from` bytes,
  // in stretches of the sizes given and one for the rest.
  static ReadBack proofOf(const std::string& content, size_t from, const std::vector<size_t>& sizes) {
    ReadBack proof;
    EXPECT_FALSE(proof.reserveBuffer(content.size()).empty());
    EXPECT_TRUE(proof.reserve(from, sizes.size() + 1));
    size_t at = from;
    for (size_t i = 0; at < content.size(); ++i) {
      size_t n = i < sizes.size() ? std::min(sizes[i], content.size() - at) : content.size() - at;
      EXPECT_TRUE(proof.add({at, n, Checksum::of(std::string_view(content).substr(at, n))}));
      at += n;
    }
    return proof;
  }

  Look checkFile(const std::string& onDisk, const ReadBack& proof, const std::string& original) {
    std::string p = file("map", onDisk);
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    Look look = proof.check(fd, original);
    close(fd);
    return look;
  }
};

std::string randomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>('a' + rng() % 26);
  return s;
}

struct Shape {
  const char* name;
  size_t size;                // of the new content
  size_t from;                // bytes kept from the original
  std::vector<size_t> sizes;  // of the first stretches
};
void PrintTo(const Shape& row, std::ostream* os) { *os << row.name; }

class ReadBackShapes : public ReadBackTest, public testing::WithParamInterface<Shape> {};

// The file as it should be passes; a byte changed at each edge of a
// stretch or of the unchanged start, a byte too many or too few, does
// not.
TEST_P(ReadBackShapes, HoldsEveryByteToItsStretch) {
  const Shape& c = GetParam();
  std::string content = randomText(c.size, 1);
  std::string original = content.substr(0, c.from) + randomText(c.size / 2 + 10, 2);
  ReadBack proof = proofOf(content, c.from, c.sizes);
  ASSERT_EQ(proof.end(), content.size());
  EXPECT_EQ(checkFile(content, proof, original), Look::asExpected);

  std::vector<size_t> edges = {0, c.from, content.size() - 1};
  size_t at = c.from;
  for (size_t n : c.sizes) {
    at += n;
    if (at < content.size())
      edges.insert(edges.end(), {at - 1, at});
  }
  for (size_t e : edges) {
    if (e >= content.size())
      continue;
    std::string changed = content;
    changed[e] = static_cast<char>(changed[e] ^ 1);
    EXPECT_EQ(checkFile(changed, proof, original), Look::changed) << "byte " << e;
  }
  EXPECT_EQ(checkFile(content.substr(0, content.size() - 1), proof, original), Look::changed) << "short";
  // A byte past the end is the length's to see, not the read-back's.
  EXPECT_EQ(checkFile(content + "x", proof, original), Look::asExpected);
}

constexpr size_t MiB = size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(, ReadBackShapes,
                         testing::Values(Shape{"OneStretch", 1000, 0, {}},
                                         Shape{"AfterAnUnchangedStart", 1000, 300, {}},
                                         Shape{"StretchesOfEverySize",
                                               readBackPiece * 2 + 30000,
                                               10,
                                               {1, 2, 127, readBackPiece, 5}},
                                         // On threads beside the caller's, with
                                         // stretches and an unchanged start that
                                         // cross their shares.
                                         Shape{"LargeOnThreads",
                                               readBackThreadsFrom * 5 / 2,
                                               3 * MiB,
                                               {MiB, readBackThreadsFrom - MiB, 1}},
                                         Shape{"LargeUnchangedStart",
                                               readBackThreadsFrom * 2 + MiB,
                                               readBackThreadsFrom * 2 + 3,
                                               {}}),
                         rowName<Shape>);

TEST_F(ReadBackTest, FailedReadIsNoVerdict) {
  std::string content = randomText(5000, 3);
  ReadBack proof = proofOf(content, 0, {});
  std::string p = file("map", content);
  int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);  // pread fails on it
  ASSERT_GE(fd, 0);
  EXPECT_EQ(proof.check(fd, content), Look::failed);
  close(fd);
}

TEST_F(ReadBackTest, BackToTheOriginal) {
  std::string original = randomText(300000, 4);
  std::string p = file("map", original);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readsAsOriginal(fd, original, 0), Look::asExpected);
  EXPECT_EQ(readsAsOriginal(fd, original, original.size()), Look::asExpected);
  std::string other = original;
  other[200000] = 'X';
  EXPECT_EQ(readsAsOriginal(fd, other, 1000), Look::changed);
  EXPECT_EQ(readsAsOriginal(fd, other, 200001), Look::asExpected);
  close(fd);
}

}  // namespace
