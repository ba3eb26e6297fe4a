#include "bytes.h"

#include <cstdint>

#include <sys/mman.h>

#include "thresholds.h"

// musl's <sys/mman.h> lacks the name; Linux has had the call since 5.14,
// under this number on every architecture. An older kernel refuses it,
// and the pages are had a fault at a time, as without it.
#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
#endif

// musl's malloc costs a first use several system calls (the heap's
// start, its growth, a guard page) on top of the mapping it makes for a
// buffer of this size anyway, and its free unmaps it: a mapping of velm's
// own is the one call each way, and where the pages are wanted at once
// the mapping brings them in the same call. glibc keeps its malloc,
// which takes most of these from a heap it has already.
#if defined(__linux__) && !defined(__GLIBC__) && defined(MAP_POPULATE)
#define VELM_OWN_MAPPING 1
#endif

namespace {

// From this size on, the pages are had in one call before they are
// filled, rather than one fault at a time as the first byte of each is
// written, which takes longer: from the size of a piece read back, which
// is the largest window of a writer that converts alone. A system
// without the call takes the faults.
[[maybe_unused]] constexpr size_t populateFrom = readBackPiece;
[[maybe_unused]] constexpr uintptr_t page = 4096;

}  // namespace

void FreeBytes::operator()(char* p) const {
#if defined(VELM_OWN_MAPPING)
  if (mapped != 0) {
    munmap(p, mapped);
    return;
  }
#endif
  std::free(p);
}

Bytes allocateBytes(size_t n, [[maybe_unused]] Pages pages) {
#if defined(VELM_OWN_MAPPING)
  if (n == 0)
    n = 1;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (pages == Pages::now && n >= populateFrom ? MAP_POPULATE : 0);
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED)
    return Bytes();
  return Bytes(static_cast<char*>(p), FreeBytes{n});
#else
  Bytes bytes(static_cast<char*>(std::malloc(n)));
#if defined(MADV_POPULATE_WRITE)
  if (bytes != nullptr && pages == Pages::now && n >= populateFrom) {
    auto begin = (reinterpret_cast<uintptr_t>(bytes.get()) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<uintptr_t>(bytes.get()) + n) & ~(page - 1);
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);  // a hint: no failure
  }
#endif
  return bytes;
#endif
}
