#include "conversion.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "byte_mask.h"
#include "line_rules.h"

Buffer outFile;

// The file as it was read: what is put back if the rewrite fails.
static Buffer original;

// Counts LF bytes. Counting blocks of 240 into a byte-wide total lets
// the compiler compare 16 bytes at a time with no scalar remainder.
static size_t countLf(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t block = std::min<size_t>(s.size(), 240);
    unsigned char k = 0;
    for (size_t i = 0; i < block; ++i)
      k += s[i] == '\n';
    n += k;
    s.remove_prefix(block);
  }
  return n;
}

size_t convertedRoom(std::string_view in, bool buildComments) {
  // Building, every line may become a comment; deconstructing never
  // makes a line longer.
  if (buildComments)
    return in.size() + (countLf(in) + 1) * ruleRoom(0);
  return in.size();
}

// Writes the conversion of one line, whose TABs have been counted.
static char* convertLine(char* o, std::string_view ln, bool eof, int tabs, bool buildComments) {
  bool menu = menuLineByTabs(tabs, ln[0]);
  if (buildComments && !menu)
    return putComment(o, ln, eof);
  if (!buildComments && menu && ln[0] == 'i')
    return putText(o, ln);
  std::memcpy(o, ln.data(), ln.size());
  return o + ln.size();
}

size_t convert(std::string_view in, bool buildComments, char* out) {
  // One pass over the input, 64 bytes at a time: the bit masks of LFs
  // and TABs give every line end and the TAB count of every line
  // without a search per line.
  char* o = out;
  size_t n = in.size();
  size_t start = 0;  // where the current line begins
  int tabs = 0;      // TABs of the current line in earlier blocks
  char tail[64];  // the last, short block, padded with NULs
  for (size_t block = 0; block < n; block += 64) {
    const char* bytes = in.data() + block;
    if (n - block < 64) {
      std::memset(tail, 0, sizeof tail);
      bytes = static_cast<const char*>(std::memcpy(tail, bytes, n - block));
    }
    uint64_t lf = byteMask(bytes, '\n');
    uint64_t tab = byteMask(bytes, '\t');
    while (lf != 0) {
      int i = std::countr_zero(lf);
      uint64_t upToLf = (uint64_t{2} << i) - 1;  // bits 0 to i; all of them for i = 63
      tabs += countBits(tab & upToLf);
      tab &= ~upToLf;
      lf &= lf - 1;
      size_t end = block + i + 1;
      o = convertLine(o, in.substr(start, end - start), false, tabs, buildComments);
      start = end;
      tabs = 0;
    }
    tabs += countBits(tab);
  }
  if (start < n)
    o = convertLine(o, in.substr(start), true, tabs, buildComments);
  return o - out;
}

// Uninitialised bytes, or null when there is not enough memory: a file
// too big for memory must end the run with a message, not an abort.
static std::unique_ptr<char[]> allocate(size_t n) {
  return std::unique_ptr<char[]>(new (std::nothrow) char[n]);
}

// Reads fd to its end, past the size fstat gave if the file grew
// meanwhile. False on a read error or when memory runs out.
static bool readAll(int fd, size_t sizeHint) {
  size_t cap = sizeHint + 1;  // the spare byte lets the final read see the end
  original.data = allocate(cap);
  original.size = 0;
  if (original.data == nullptr)
    return false;
  for (;;) {
    if (original.size == cap) {
      cap *= 2;
      auto bigger = allocate(cap);
      if (bigger == nullptr)
        return false;
      std::memcpy(bigger.get(), original.data.get(), original.size);
      original.data = std::move(bigger);
    }
    ssize_t n = read(fd, original.data.get() + original.size, cap - original.size);
    if (n == 0)
      return true;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    original.size += n;
  }
}

void readFile(const char* path, bool buildComments) {
  std::string failure = std::string("Unable to open file for reading: ") + path;
  // O_NONBLOCK so that a FIFO without a writer cannot hang the open; it
  // changes nothing for the regular files that get past the check.
  int fd = open(path, O_RDONLY | O_NONBLOCK);
  errorExit(fd < 0, failure);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errorExit(true, failure);
  }
  std::string unreadable = std::string("Unable to read file: ") + path;
  bool ok = readAll(fd, st.st_size);
  close(fd);
  errorExit(!ok, unreadable);
  std::string_view in(original.data.get(), original.size);
  outFile.data = allocate(convertedRoom(in, buildComments));
  errorExit(outFile.data == nullptr, unreadable);
  outFile.size = convert(in, buildComments, outFile.data.get());
}

// Empties the file behind fd and writes the original bytes into it.
static bool putBack(int fd) {
  return ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0 &&
         writeAll(fd, {original.data.get(), original.size});
}

void writeFile(const char* path) {
  // A file-size limit must show up as a failed write, not kill us.
  signal(SIGXFSZ, SIG_IGN);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  errorExit(fd < 0, std::string("Unable to open file for writing: ") + path);

  bool written = writeAll(fd, {outFile.data.get(), outFile.size});
  bool restored = !written && putBack(fd);
  if (close(fd) != 0 && written) {
    // Only the close failed, which may mean the data never reached the
    // file; the descriptor is gone, so reopen to put the original back.
    written = false;
    int again = open(path, O_WRONLY);
    restored = again >= 0 && putBack(again);
    if (again >= 0 && close(again) != 0)
      restored = false;
  }
  if (written)
    return;
  errorExit(true, std::string(restored ? "Unable to write file: "
                                       : "Unable to write file, original content could not be restored: ") +
                      path);
}

void errorExit(bool failed, std::string_view msg) {
  if (!failed)
    return;
  writeAll(STDOUT_FILENO, msg);
  std::exit(1);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data.remove_prefix(n);
  }
  return true;
}
