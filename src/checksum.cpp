#include "checksum.h"

#include <atomic>

#include "debug_check.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELM_WIDE_ROUNDS 1
#include <cpuid.h>
#include <immintrin.h>
// glibc tells what the CPU can do from what it asked at start-up, for
// nothing. Elsewhere the CPU is asked, which a virtual machine may trap
// at several microseconds a time: only once a run has summed enough for
// the wide rounds to pay that back, and only once.
#if defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
#define VELM_LIBRARY_TELLS 1
// A C header: its _Bool is C++'s bool, which g++ knows and clang++ not.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#endif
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

#if defined(VELM_WIDE_ROUNDS)
namespace {

#if !defined(VELM_LIBRARY_TELLS)
// Bytes summed before the CPU is asked: a run that sums more has
// enough left to repay the asking; a small map never asks.
constexpr size_t askFrom = size_t{512} << 10;

// Bytes summed so far, up to the asking; then whether the rounds are
// wide. A thread that finds another asking takes the portable rounds
// meanwhile. Plain atomics, not a static's guarded start: that costs a
// system call (gettid) under libc++.
std::atomic<size_t> summed{0};
enum Answer : int { unknown, asking, wide, portable };
std::atomic<int> answer{unknown};

bool ask() {
  bool is = Checksum::cpuHasWideRounds();
  answer.store(is ? Answer::wide : Answer::portable, std::memory_order_relaxed);
  return is;
}
#endif

}  // namespace
#endif

bool Checksum::cpuHasWideRounds() {
#if defined(VELM_WIDE_ROUNDS)
  // The instructions, and whether the system saves the 512-bit
  // registers (XCR0: the SSE, AVX, mask and both upper ZMM states). Only
  // a CPU with AVX-512 lets the system set those bits, and every such
  // CPU has leaf 7: two cpuid, not the four of the checked forms.
  unsigned a, b, c, d;
  __cpuid(1, a, b, c, d);
  if ((c & bit_OSXSAVE) == 0)
    return false;
  unsigned saved, high;
  __asm__("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
  if ((saved & 0xE6) != 0xE6)
    return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX512F) != 0 && (b & bit_AVX512DQ) != 0;
#else
  return false;
#endif
}

bool Checksum::roundsAreWide() {
#if defined(VELM_LIBRARY_TELLS)
  // Active: the CPU has them and the system saves their registers.
  return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512DQ);
#elif defined(VELM_WIDE_ROUNDS)
  int known = answer.load(std::memory_order_relaxed);
  return known == Answer::wide || known == Answer::portable ? known == Answer::wide : ask();
#else
  return false;
#endif
}

// Whether rounds() over n more bytes takes the wide ones.
bool Checksum::wideFor([[maybe_unused]] size_t n) {
#if defined(VELM_LIBRARY_TELLS)
  return roundsAreWide();
#elif defined(VELM_WIDE_ROUNDS)
  if (int known = answer.load(std::memory_order_relaxed); known != Answer::unknown)
    return known == Answer::wide;
  if (summed.fetch_add(n, std::memory_order_relaxed) + n < askFrom)
    return false;
  int expected = Answer::unknown;
  if (!answer.compare_exchange_strong(expected, Answer::asking, std::memory_order_relaxed))
    return expected == Answer::wide;
  return ask();
#else
  return false;
#endif
}

void Checksum::rounds(uint64_t* lane, const char* p, size_t n) {
  VELM_CHECK(n % block == 0);
#if defined(VELM_WIDE_ROUNDS)
  if (wideFor(n)) {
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
