// Which of 64 bytes equal a given byte, as a bit mask: bit i stands for
// p[i]. The conversion pass finds line ends and TABs with it, a block at
// a time, instead of searching again for every short line.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Eight bytes at a time in plain integer arithmetic, for any machine.
inline uint64_t byteMaskPortable(const char* p, char c) {
  const uint64_t ones = 0x0101010101010101, low7 = 0x7F7F7F7F7F7F7F7F;
  uint64_t mask = 0;
  for (int w = 0; w < 8; ++w) {
    uint64_t x = 0;  // the first byte lowest, whatever the machine's byte order
    for (int b = 0; b < 8; ++b)
      x |= static_cast<uint64_t>(static_cast<unsigned char>(p[8 * w + b])) << (8 * b);
    x ^= ones * static_cast<unsigned char>(c);
    // Top bit set in exactly the bytes of x that are zero; no carry
    // crosses from one byte into the next.
    uint64_t zero = ~(((x & low7) + low7) | x | low7);
    // Gathers the eight top bits into one byte, the first byte's lowest.
    mask |= (((zero >> 7) * 0x0102040810204080) >> 56) << (8 * w);
  }
  return mask;
}

inline uint64_t byteMask(const char* p, char c) {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    auto bits = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
    mask |= static_cast<uint64_t>(bits) << (16 * i);
  }
  return mask;
#else
  return byteMaskPortable(p, c);
#endif
}

// The masks of LF and TAB bytes of the same 64 bytes, from one load of each 16.
inline void lineMasks(const char* p, uint64_t& lf, uint64_t& tab) {
#if defined(__SSE2__)
  const __m128i lfs = _mm_set1_epi8('\n'), tabs = _mm_set1_epi8('\t');
  lf = tab = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    lf |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lfs)))) << (16 * i);
    tab |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, tabs)))) << (16 * i);
  }
#else
  lf = byteMaskPortable(p, '\n');
  tab = byteMaskPortable(p, '\t');
#endif
}

// The number of set bits. std::popcount becomes a library call on
// x86-64 machines without the popcnt instruction; this stays inline.
inline int countBits(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555);
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<int>((x * 0x0101010101010101) >> 56);
}
