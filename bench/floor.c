/* The least an in-place rewrite can do: read the whole file into one
 * buffer, write OUTSIZE bytes back over it from offset 0, cut it to
 * length where it got shorter. No conversion, so the time and memory
 * left are the system's.
 *   floor FILE OUTSIZE
 * The bytes written are the buffer's: the input's, then whatever the
 * rest of the buffer holds when OUTSIZE is larger.
 * Exits 1 with a message on any failed call, 2 on bad arguments.
 *
 * It reads as velm reads, with the same calls, so that no ratio to it
 * counts a difference in how the bytes are had as velm's work: one
 * open for reading and writing, non-blocking and never a controlling
 * terminal; one fstat; a map of up to 8 KiB (with the byte that shows
 * the end) read into a buffer on the stack, a larger one into a buffer
 * whose pages, from 128 KiB on, are had in one call before the read
 * rather than a fault at a time: with glibc from malloc, then
 * MADV_POPULATE_WRITE; on Linux with another C library (musl) a mapping
 * of its own, with MAP_POPULATE; one pread of the size and more.
 * It writes with pwrite from the same buffer, an output that fits it
 * with one call, and cuts with ftruncate only a file that got shorter,
 * as velm does. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* musl's <sys/mman.h> lacks the name; the number is Linux's on every
 * architecture. */
#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
#endif
#if defined(__linux__) && !defined(__GLIBC__) && defined(MAP_POPULATE)
#define OWN_MAPPING 1
#endif

#define IN_PLACE (8 << 10)
#define POPULATE_FROM (128 << 10)
#define PAGE ((uintptr_t)4096)
#define CHUNK (1 << 20)

static void fail(const char* what, const char* path) {
  fprintf(stderr, "floor: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

static char* allocate(size_t n) {
#if defined(OWN_MAPPING)
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (n >= POPULATE_FROM ? MAP_POPULATE : 0);
  void* m = mmap(NULL, n, PROT_READ | PROT_WRITE, flags, -1, 0);
  return m == MAP_FAILED ? NULL : m;
#else
  char* p = malloc(n);
#if defined(MADV_POPULATE_WRITE)
  if (p != NULL && n >= POPULATE_FROM) {
    uintptr_t begin = ((uintptr_t)p + PAGE - 1) & ~(PAGE - 1);
    uintptr_t end = ((uintptr_t)p + n) & ~(PAGE - 1);
    madvise((void*)begin, end - begin, MADV_POPULATE_WRITE);
  }
#endif
  return p;
#endif
}

static void release(char* p, size_t n) {
#if defined(OWN_MAPPING)
  munmap(p, n);
#else
  (void)n;
  free(p);
#endif
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: floor FILE OUTSIZE\n", stderr);
    return 2;
  }
  const char* path = argv[1];
  char* end = NULL;
  errno = 0;
  unsigned long long want = strtoull(argv[2], &end, 10);
  if (errno != 0 || end == argv[2] || *end != '\0' || argv[2][0] == '-') {
    fprintf(stderr, "floor: bad OUTSIZE: %s\n", argv[2]);
    return 2;
  }
  off_t outSize = (off_t)want;
  if (outSize < 0 || (unsigned long long)outSize != want) {
    fprintf(stderr, "floor: OUTSIZE too large: %s\n", argv[2]);
    return 2;
  }

  /* openat, as velm: musl's open() follows O_CLOEXEC with an fcntl. */
  int fd = openat(AT_FDCWD, path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    fail("open", path);
  struct stat st;
  if (fstat(fd, &st) != 0)
    fail("fstat", path);
  size_t size = (size_t)st.st_size;
  if (size == 0 && outSize > 0) {
    /* Nothing to repeat; an empty map never grows, so this is a misuse. */
    fprintf(stderr, "floor: %s is empty, cannot write %s bytes from it\n", path, argv[2]);
    return 2;
  }
  /* Room for the read and for the first write whole: velm writes an
   * output that fits its window with one call, so must the floor. */
  char small[IN_PLACE];
  size_t cap = size + 1;
  size_t firstWrite = (size_t)(outSize < CHUNK ? outSize : CHUNK);
  if (cap < firstWrite)
    cap = firstWrite;
  char* buf = small;
  if (cap > IN_PLACE) {
    buf = allocate(cap);
    if (buf == NULL)
      fail("malloc for", path);
  } else {
    cap = IN_PLACE;
  }

  size_t got = 0;
  for (;;) {
    ssize_t n = pread(fd, buf + got, cap - got, (off_t)got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      fail("read", path);
    got += (size_t)n;
    if (n == 0 || got < cap)
      break;
    errno = EFBIG;
    fail("read (file grew)", path);
  }
  if (got != size) {
    errno = EIO;
    fail("read (file shrank)", path);
  }

  /* What the bytes are does not matter, only how many and how. */
  off_t pos = 0;
  while (pos < outSize) {
    size_t len = cap < CHUNK ? cap : CHUNK;
    if ((off_t)len > outSize - pos)
      len = (size_t)(outSize - pos);
    ssize_t n = pwrite(fd, buf, len, pos);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = EIO;
      fail("pwrite", path);
    }
    pos += n;
  }

  if (outSize < (off_t)size && ftruncate(fd, outSize) != 0)
    fail("ftruncate", path);
  if (close(fd) != 0)
    fail("close", path);
  if (buf != small)
    release(buf, cap);
  return 0;
}
