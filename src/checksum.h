// A 64-bit checksum of a stream of bytes fed in pieces of any size:
// the same bytes give the same sum however they are cut. It tells
// whether the file holds what was written to it; it is no defence
// against someone who chooses the bytes to fool it.
//
// Four lanes take a 64-bit word each from every 32-byte block, so that
// the multiplications of one block do not wait for each other. Every
// step, and the mixing of the lanes at the end, is a bijection of the
// state for given input, so bytes that differ within one 8-byte word
// always give another sum; other differences do but for a chance of
// about one in 2^64. The last part-block is padded with zeros and the
// length mixed in, so that zeros added at the end change the sum too.
#pragma once

#include <algorithm>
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
      step(pending_);
      held_ = 0;
    }
    // The lanes in locals, so that they stay in registers.
    uint64_t a = lane_[0], b = lane_[1], c = lane_[2], d = lane_[3];
    for (; bytes.size() >= block; bytes.remove_prefix(block)) {
      const char* p = bytes.data();
      a = round(a, p);
      b = round(b, p + 8);
      c = round(c, p + 16);
      d = round(d, p + 24);
    }
    lane_[0] = a, lane_[1] = b, lane_[2] = c, lane_[3] = d;
    std::memcpy(pending_, bytes.data(), bytes.size());
    held_ = bytes.size();
  }

  // Of everything added so far.
  uint64_t sum() const {
    Checksum last = *this;
    if (last.held_ != 0) {
      std::memset(last.pending_ + last.held_, 0, block - last.held_);
      last.step(last.pending_);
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

  static constexpr size_t block = 32;

 private:
  static constexpr uint64_t k1 = 0x9E3779B97F4A7C15, k2 = 0xC2B2AE3D27D4EB4F;

  static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

  // Spreads every bit of x over all of the result.
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCD;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53;
    return x ^ (x >> 33);
  }

  // One multiplication a word: the sum is memory-bound with it already.
  static uint64_t round(uint64_t lane, const char* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return rotl((lane + word) * k1, 31);
  }

  void step(const char* p) {
    for (int i = 0; i < 4; ++i)
      lane_[i] = round(lane_[i], p + 8 * i);
  }

  uint64_t lane_[4] = {k1, k2, k1 + k2, k1 - k2};
  char pending_[block] = {};
  size_t held_ = 0;  // bytes of pending_ in use
  uint64_t total_ = 0;
};
