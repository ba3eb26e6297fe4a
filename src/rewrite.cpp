#include "rewrite.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include "conversion.h"

namespace {

// The converted file goes out through windows of this size, reused: the
// whole result is never in memory at once.
constexpr size_t windowSize = size_t{1} << 20;
// Large files are converted in slices by threads beside the one that
// writes, each filling two windows in turn; a small file starts none.
constexpr unsigned converters = 3;
constexpr size_t sliceSize = size_t{1} << 19;
constexpr size_t parallelFrom = size_t{4} << 20;

// Static, so that once the rewrite has begun no memory can be missing;
// untouched pages cost nothing.
char outFile[converters][2][windowSize];

// Kernel files are not gophermaps, and writing one may do anything.
bool onPseudoFileSystem(int fd) {
#if defined(__linux__)
  constexpr unsigned long configfsMagic = 0x62656570, fusectlMagic = 0x65735543;
  static const unsigned long pseudo[] = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEBUGFS_MAGIC,        TRACEFS_MAGIC,
      SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,  BPF_FS_MAGIC,
      configfsMagic,    PSTOREFS_MAGIC,     EFIVARFS_MAGIC,       SELINUX_MAGIC,
      SMACK_MAGIC,      fusectlMagic,       BINFMTFS_MAGIC,       RDTGROUP_SUPER_MAGIC,
      NSFS_MAGIC,
  };
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0)
    return false;
  auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFF;
  return std::find(std::begin(pseudo), std::end(pseudo), type) != std::end(pseudo);
#else
  (void)fd;
  return false;
#endif
}

// Uninitialised bytes, or null when there is not enough memory: a file
// too big for memory must end the run with a message, not an abort.
std::unique_ptr<char[]> allocate(size_t n) { return std::unique_ptr<char[]>(new (std::nothrow) char[n]); }

// Reads the file to its end, past the size fstat gave if it grew.
bool readAll(Gophermap& map) {
  size_t cap = static_cast<size_t>(map.st.st_size) + 1;  // the spare byte lets the last read see the end
  map.original = allocate(cap);
  map.size = 0;
  if (map.original == nullptr)
    return false;
  for (;;) {
    if (map.size == cap) {
      cap *= 2;
      auto bigger = allocate(cap);
      if (bigger == nullptr)
        return false;
      std::memcpy(bigger.get(), map.original.get(), map.size);
      map.original = std::move(bigger);
    }
    ssize_t n = read(map.fd, map.original.get() + map.size, cap - map.size);
    if (n == 0)
      return true;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    map.size += n;
  }
}

bool lock(int fd) {
  int r;
  while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  return r == 0;
}

// Every signal whose default ends the process, but those the process
// raises itself on a fault, which cannot wait.
sigset_t heldSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
    sigdelset(&set, sig);
  return set;
}

// Where the rewrite stands: what is put back if it fails.
struct Output {
  int fd;
  size_t at;           // where the next byte goes
  size_t overwritten;  // the original bytes from the first change up to here may be gone
  bool resized;        // the length may not be the original's
};

bool writeOut(Output& out, const char* p, size_t n, size_t originalSize) {
  while (n > 0) {
    ssize_t k = pwrite(out.fd, p, n, static_cast<off_t>(out.at));
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    p += k;
    n -= k;
    out.at += k;
    out.overwritten = std::max(out.overwritten, out.at);
    out.resized |= out.at > originalSize;
  }
  return true;
}

// Converts and writes on this thread alone.
bool writeInOrder(Pass pass, Output& out, size_t originalSize) {
  while (!pass.done()) {
    size_t n = convertSome(pass, outFile[0][0], windowSize);
    if (!writeOut(out, outFile[0][0], n, originalSize))
      return false;
  }
  return true;
}

// The writer takes slice k from converter k % converters, window by
// window, so the file is written in order while later slices convert.
struct Converter {
  std::mutex m;
  std::condition_variable cv;
  size_t size[2] = {};
  bool last[2] = {};                  // the window ends its slice
  unsigned filled = 0, emptied = 0;  // windows handed over, and given back
  std::thread thread;
};

struct Parallel {
  std::string_view in;
  bool buildComments = true;
  size_t slices = 0;
  std::atomic<bool> stop{false};
  Converter conv[converters];
};

void convertSlices(Parallel& p, unsigned t) {
  Converter& c = p.conv[t];
  for (size_t k = t; k < p.slices; k += converters) {
    Pass pass = slicePass(p.in, k, sliceSize, p.buildComments);
    bool last = false;
    while (!last) {
      unsigned w;
      {
        std::unique_lock hold(c.m);
        c.cv.wait(hold, [&] { return c.filled - c.emptied < 2 || p.stop; });
        if (p.stop)
          return;
        w = c.filled % 2;
      }
      size_t n = convertSome(pass, outFile[t][w], windowSize);
      last = pass.done();
      {
        std::lock_guard hold(c.m);
        c.size[w] = n;
        c.last[w] = last;
        ++c.filled;
      }
      c.cv.notify_all();
    }
  }
}

void stopConverters(Parallel& p) {
  for (Converter& c : p.conv) {
    {
      std::lock_guard hold(c.m);
      p.stop = true;
    }
    c.cv.notify_all();
  }
  for (Converter& c : p.conv)
    if (c.thread.joinable())
      c.thread.join();
}

// Writes the slices' windows in order, but for their first skip bytes,
// which the file holds already.
bool writeSlices(Parallel& p, Output& out, size_t originalSize, size_t skip) {
  for (size_t k = 0; k < p.slices; ++k) {
    Converter& c = p.conv[k % converters];
    bool last = false;
    while (!last) {
      unsigned w;
      size_t n;
      {
        std::unique_lock hold(c.m);
        c.cv.wait(hold, [&] { return c.filled != c.emptied; });
        w = c.emptied % 2;
        n = c.size[w];
        last = c.last[w];
      }
      size_t same = std::min(skip, n);
      skip -= same;
      if (!writeOut(out, outFile[k % converters][w] + same, n - same, originalSize))
        return false;
      {
        std::lock_guard hold(c.m);
        ++c.emptied;
      }
      c.cv.notify_all();
    }
  }
  return true;
}

// Starts the converters on the whole of in; false, with none left
// running, if one could not start.
bool startConverters(Parallel& p, std::string_view in, bool buildComments) {
  p.in = in;
  p.buildComments = buildComments;
  p.slices = (in.size() + sliceSize - 1) / sliceSize;
  try {
    for (unsigned t = 0; t < converters; ++t)
      p.conv[t].thread = std::thread(convertSlices, std::ref(p), t);
  } catch (const std::system_error&) {
    stopConverters(p);
    return false;
  }
  return true;
}

// Writes the original bytes back over what was overwritten and gives
// the file its old length: no block that the original did not use.
bool putBack(const Gophermap& map, size_t from, const Output& out) {
  Output back{map.fd, from, from, false};
  size_t upTo = std::min(out.overwritten, map.size);
  return writeOut(back, map.original.get() + from, upTo - from, map.size) &&
         (!out.resized || ftruncate(map.fd, static_cast<off_t>(map.size)) == 0);
}

}  // namespace

Failure readFile(const char* path, Gophermap& map) {
  // O_NONBLOCK so that a FIFO without a writer cannot hang the open; it
  // changes nothing for the regular files that get past the check.
  const int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  map.fd = open(path, O_RDWR | flags);
  map.writable = map.fd >= 0;
  if (!map.writable)
    map.fd = open(path, O_RDONLY | flags);
  if (map.fd < 0)
    return Failure::openForReading;
  if (fstat(map.fd, &map.st) != 0 || !S_ISREG(map.st.st_mode) || onPseudoFileSystem(map.fd))
    return Failure::openForReading;
  // Another run on the same file, under this name or another, finishes
  // first; this one then reads what it wrote.
  if (map.writable && !lock(map.fd))
    map.writable = false;
  if (!readAll(map))
    return Failure::read;
  return map.writable ? Failure::none : Failure::openForWriting;
}

Failure writeFile(Gophermap& map, bool buildComments) {
  std::string_view in(map.original.get(), map.size);
  // A small file is searched for its first change before anything
  // else; a large one while the converters start on it, since the
  // first change is usually near the start and the search may be long.
  bool large = in.size() >= parallelFrom;
  size_t from = large ? 0 : firstChange(in, buildComments);
  if (from == in.size())
    return Failure::none;  // not a byte to change: the file keeps its times too
  // Closing a duplicate reports what closing the file would, and leaves
  // a descriptor to put the original back through.
  int flushFd = dup(map.fd);
  if (flushFd < 0)
    return Failure::openForWriting;

  // A file-size limit must show as a failed write, not end the process.
  // The converters start with the signals held, so only this thread
  // ever takes one.
  signal(SIGXFSZ, SIG_IGN);
  sigset_t held = heldSignals(), before;
  pthread_sigmask(SIG_BLOCK, &held, &before);
  Parallel p;
  bool parallel = large && startConverters(p, in, buildComments);
  if (large)
    from = firstChange(in, buildComments);

  Failure result = Failure::none;
  if (from < in.size()) {
    Output out{map.fd, from, from, false};
    bool ok = parallel ? writeSlices(p, out, map.size, from)
                       : writeInOrder(Pass{in.substr(from), in.size() - from, buildComments, {}}, out, map.size);
    stopConverters(p);
    if (ok && out.at < map.size) {
      ok = ftruncate(map.fd, static_cast<off_t>(out.at)) == 0;
      if (ok) {
        out.overwritten = map.size;
        out.resized = true;
      }
    }
    ok = close(flushFd) == 0 && ok;
    if (!ok)
      result = putBack(map, from, out) && close(map.fd) == 0 ? Failure::write : Failure::restore;
    // Writing as another user than root clears these bits; the owner
    // may set them again.
    if (map.st.st_mode & (S_ISUID | S_ISGID))
      fchmod(map.fd, map.st.st_mode & 07777);
  } else {
    stopConverters(p);
    close(flushFd);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}
