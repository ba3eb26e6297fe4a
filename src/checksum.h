// A 64-bit checksum of a stream of bytes fed in pieces of any size:
// the same bytes give the same sum however they are cut. It tells
// whether the file holds what was written to it; it is no defence
// against someone who chooses the bytes to fool it.
//
// Sixteen lanes take a 64-bit word each from every 128-byte block, so
// that the multiplications of one block do not wait for each other;
// where the CPU multiplies eight words at once (AVX-512), it takes them
// so, on a sum long enough (checksum.cpp). Every step, and the mixing of the lanes at the end,
// is a bijection of the state for given input, so bytes that differ
// within one 8-byte word always give another sum; other differences do
// but for a chance of about one in 2^64. The last part-block is padded
// with zeros and the length mixed in, so that zeros added at the end
// change the sum too.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

class Checksum {
 public:
  void add(std::string_view bytes) {
    total_ += bytes.size();
    if (held_ != 0) {
      size_t n = std::min(bytes.size(), block - held_);
      std::memcpy(pending_ + held_, bytes.data(), n);
      held_ += n;
      bytes.remove_prefix(n);
      if (held_ < block)
        return;
      rounds(lane_.data(), pending_, block);
      held_ = 0;
    }
    size_t whole = bytes.size() - bytes.size() % block;
    rounds(lane_.data(), bytes.data(), whole);
    bytes.remove_prefix(whole);
    std::memcpy(pending_, bytes.data(), bytes.size());
    held_ = bytes.size();
  }

  // Of everything added so far.
  uint64_t sum() const {
    Checksum last = *this;
    if (last.held_ != 0) {
      std::memset(last.pending_ + last.held_, 0, block - last.held_);
      rounds(last.lane_.data(), last.pending_, block);
    }
    uint64_t h = total_ * k1;
    for (uint64_t lane : last.lane_)
      h = mix(h ^ lane) * k2;
    return mix(h);
  }

  static uint64_t of(std::string_view bytes) {
    Checksum c;
    c.add(bytes);
    return c.sum();
  }

  static constexpr size_t lanes = 16;
  static constexpr size_t block = 8 * lanes;

  // Each lane's round for each of its words in n bytes of whole blocks,
  // n a multiple of block: lane i takes word i of every block. As fast
  // as the CPU allows.
  static void rounds(uint64_t* lane, const char* p, size_t n);
  // The same, one 64-bit word at a time: what rounds() gives everywhere.
  static void roundsPortable(uint64_t* lane, const char* p, size_t n);
  // Whether this CPU takes eight words at once: glibc's answer, or the
  // CPU's, asked at the first call. rounds() takes them only once a run
  // has summed enough to repay the asking (checksum.cpp).
  static bool roundsAreWide();
  // What the CPU itself says of it, asked each call: where the C library
  // does not tell, the answer of roundsAreWide().
  static bool cpuHasWideRounds();

  static constexpr uint64_t k1 = 0x9E3779B97F4A7C15, k2 = 0xC2B2AE3D27D4EB4F;

 private:
  static bool wideFor(size_t n);

  // Spreads every bit of x over all of the result.
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCD;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53;
    return x ^ (x >> 33);
  }

  static constexpr std::array<uint64_t, lanes> start = [] {
    std::array<uint64_t, lanes> a{};
    for (size_t i = 0; i < lanes; ++i)
      a[i] = (k1 * (2 * i + 1)) ^ k2;
    return a;
  }();

  std::array<uint64_t, lanes> lane_ = start;
  char pending_[block] = {};
  size_t held_ = 0;  // bytes of pending_ in use
  uint64_t total_ = 0;
};
