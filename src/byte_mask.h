// Which of 64 bytes are line ends or TABs, as a bit mask: bit i stands
// for p[i]. The conversion pass finds both with it, a block at a time,
// instead of searching again for every short line.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The bytes equal to c, eight at a time in plain integer arithmetic,
// for any machine.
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

// The line ends and TABs among 64 bytes, as one mask: the pass tells
// the two apart by the byte itself, which costs less than two masks.
inline uint64_t lfTabMask(const char* p) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t');
  uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, tab));
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(hit))) << (16 * i);
  }
  return mask;
#else
  return byteMaskPortable(p, '\n') | byteMaskPortable(p, '\t');
#endif
}

// How many of the n bytes at p have the bits `bits` under `mask`, 16
// at a time where the machine allows: the line rules count the bytes
// that continue a UTF-8 character this way, over a long run of text
// before a TAB, at the speed of a copy whatever the compiler makes of a
// plain loop.
inline size_t countMasked(const char* p, size_t n, unsigned char mask, unsigned char bits) {
  size_t count = 0, i = 0;
#if defined(__SSE2__)
  const __m128i m = _mm_set1_epi8(static_cast<char>(mask)), b = _mm_set1_epi8(static_cast<char>(bits));
  while (n - i >= 16) {
    // Per-byte counters, summed before any can pass 255.
    __m128i sums = _mm_setzero_si128();
    for (size_t k = 0; k < 255 && n - i >= 16; ++k, i += 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(_mm_and_si128(bytes, m), b));
    }
    __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(total)) + static_cast<size_t>(_mm_extract_epi16(total, 4));
  }
#endif
  for (; i < n; ++i)
    count += (static_cast<unsigned char>(p[i]) & mask) == bits;
  return count;
}
