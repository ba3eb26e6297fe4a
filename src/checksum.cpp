#include "checksum.h"

#include "debug_check.h"

// Where the C library tells what the CPU can do without asking it
// again: glibc's answer is made at start-up. Asking the CPU (cpuid) costs
// about 10 µs a time in a virtual machine, as much as summing 100 KiB.
#if defined(__x86_64__) && defined(__GLIBC__) && (defined(__GNUC__) || defined(__clang__)) && \
    __has_include(<sys/platform/x86.h>)
#define VELM_WIDE_ROUNDS 1
#include <immintrin.h>
// A C header: its _Bool is C++'s bool, which g++ knows and clang++ not.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#endif

namespace {

constexpr uint64_t k1 = Checksum::k1;
constexpr size_t block = Checksum::block;

// One multiplication a word, and a rotation to bring its high bits down.
uint64_t round(uint64_t lane, const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  uint64_t x = (lane + word) * k1;
  return (x << 31) | (x >> 33);
}

// Eight of the lanes, kept in registers: more would not fit there.
void roundEight(uint64_t* lane, const char* p, size_t n) {
  uint64_t a = lane[0], b = lane[1], c = lane[2], d = lane[3];
  uint64_t e = lane[4], f = lane[5], g = lane[6], h = lane[7];
  for (; n >= block; n -= block, p += block) {
    a = round(a, p);
    b = round(b, p + 8);
    c = round(c, p + 16);
    d = round(d, p + 24);
    e = round(e, p + 32);
    f = round(f, p + 40);
    g = round(g, p + 48);
    h = round(h, p + 56);
  }
  lane[0] = a, lane[1] = b, lane[2] = c, lane[3] = d;
  lane[4] = e, lane[5] = f, lane[6] = g, lane[7] = h;
}

#if defined(VELM_WIDE_ROUNDS)
// x rotated left by 31 in each word: the masked form with every word
// chosen, since GCC 12 warns of the undefined vector inside the plain one.
__attribute__((target("avx512f"))) __m512i rotateWide(__m512i x) { return _mm512_maskz_rol_epi64(0xFF, x, 31); }

// The same rounds on eight lanes at once, two such at a time so that
// one's multiplication need not wait for the other's. x86 is
// little-endian: a vector's words are memcpy's.
__attribute__((target("avx512f,avx512dq"))) void roundWide(uint64_t* lane, const char* p, size_t n) {
  static_assert(Checksum::lanes == 16);
  const __m512i k = _mm512_set1_epi64(static_cast<long long>(k1));
  __m512i a = _mm512_loadu_si512(lane), b = _mm512_loadu_si512(lane + 8);
  for (; n >= block; n -= block, p += block) {
    a = rotateWide(_mm512_mullo_epi64(_mm512_add_epi64(a, _mm512_loadu_si512(p)), k));
    b = rotateWide(_mm512_mullo_epi64(_mm512_add_epi64(b, _mm512_loadu_si512(p + 64)), k));
  }
  _mm512_storeu_si512(lane, a);
  _mm512_storeu_si512(lane + 8, b);
}
#endif

}  // namespace

void Checksum::roundsPortable(uint64_t* lane, const char* p, size_t n) {
  static_assert(lanes == 16);
  // The lanes do not meet until the sum: each half takes its own pass.
  roundEight(lane, p, n);
  roundEight(lane + 8, p + 64, n);
}

bool Checksum::roundsAreWide() {
#if defined(VELM_WIDE_ROUNDS)
  // Active: the CPU has them and the system saves their registers.
  return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512DQ);
#else
  return false;
#endif
}

void Checksum::rounds(uint64_t* lane, const char* p, size_t n) {
  VELM_CHECK(n % block == 0);
#if defined(VELM_WIDE_ROUNDS)
  if (roundsAreWide()) {
#if defined(VELM_CHECKS)
    // Test builds hold the wide rounds to the portable ones, every time.
    uint64_t want[lanes];
    std::memcpy(want, lane, sizeof want);
    roundsPortable(want, p, n);
    roundWide(lane, p, n);
    VELM_CHECK(std::memcmp(want, lane, sizeof want) == 0);
#else
    roundWide(lane, p, n);
#endif
    return;
  }
#endif
  roundsPortable(lane, p, n);
}
