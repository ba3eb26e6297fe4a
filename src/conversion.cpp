#include "conversion.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line_rules.h"

std::string outFile;

// The file as it was read: what is put back if the rewrite fails.
static std::unique_ptr<char[]> original;
static size_t originalSize;

void convert(std::string_view in, bool buildComments, std::string& out) {
  if (buildComments) {
    // Room for the worst case, every line a comment, so the buffer is
    // allocated once; pages that stay unused are never touched.
    size_t lines = std::count(in.begin(), in.end(), '\n') + 1;
    out.reserve(out.size() + in.size() + lines * (commentSuffix.size() + 2));
  } else {
    out.reserve(out.size() + in.size() + 1);
  }

  size_t pos = 0;
  for (;;) {
    size_t nl = in.find('\n', pos);
    bool eof = nl == std::string_view::npos;
    size_t end = eof ? in.size() : nl + 1;
    std::string_view ln = in.substr(pos, end - pos);
    if (buildComments) {
      if (isMenuLine(ln))
        out += ln;
      else
        appendComment(out, ln, eof);
    } else {
      if (!ln.empty() && ln[0] == 'i' && isMenuLine(ln))
        appendText(out, ln);
      else
        out += ln;
    }
    if (eof)
      return;
    pos = end;
  }
}

// Reads fd to its end, past the size fstat gave if the file grew
// meanwhile. False on a read error.
static bool readAll(int fd, size_t sizeHint) {
  size_t cap = sizeHint + 1;  // the spare byte lets the final read see the end
  original = std::make_unique_for_overwrite<char[]>(cap);
  originalSize = 0;
  for (;;) {
    if (originalSize == cap) {
      cap *= 2;
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      std::memcpy(bigger.get(), original.get(), originalSize);
      original = std::move(bigger);
    }
    ssize_t n = read(fd, original.get() + originalSize, cap - originalSize);
    if (n == 0)
      return true;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    originalSize += n;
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
  bool ok = readAll(fd, st.st_size);
  close(fd);
  errorExit(!ok, std::string("Unable to read file: ") + path);
  convert({original.get(), originalSize}, buildComments, outFile);
}

// Empties the file behind fd and writes the original bytes into it.
static bool putBack(int fd) {
  return ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0 &&
         writeAll(fd, {original.get(), originalSize});
}

void writeFile(const char* path) {
  // A file-size limit must show up as a failed write, not kill us.
  signal(SIGXFSZ, SIG_IGN);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  errorExit(fd < 0, std::string("Unable to open file for writing: ") + path);

  bool written = writeAll(fd, outFile);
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
