/* The least an in-place rewrite can do: read the whole file into one
 * buffer, write OUTSIZE bytes back over it from offset 0, cut it to
 * length. No conversion, so the time and memory left are the system's.
 *   floor FILE OUTSIZE
 * The bytes written are the input's, repeated when OUTSIZE is larger.
 * Exits 1 with a message on any failed call, 2 on bad arguments. */
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define CHUNK (1 << 20)

static void fail(const char* what, const char* path) {
  fprintf(stderr, "floor: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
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

  int fd = open(path, O_RDWR);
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
  char* buf = malloc(size ? size : 1);
  if (buf == NULL)
    fail("malloc for", path);

  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      fail("read", path);
    if (n == 0) {
      errno = EIO;
      fail("read (file shrank)", path);
    }
    got += (size_t)n;
  }

  off_t pos = 0;
  while (pos < outSize) {
    size_t from = (size_t)(pos % (off_t)size);
    size_t len = size - from;
    if (len > CHUNK)
      len = CHUNK;
    if ((off_t)len > outSize - pos)
      len = (size_t)(outSize - pos);
    ssize_t n = pwrite(fd, buf + from, len, pos);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = EIO;
      fail("pwrite", path);
    }
    pos += n;
  }

  if (ftruncate(fd, outSize) != 0)
    fail("ftruncate", path);
  if (close(fd) != 0)
    fail("close", path);
  free(buf);
  return 0;
}
