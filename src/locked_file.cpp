#include "locked_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/vfs.h>
#endif

namespace {

// O_NONBLOCK so that a FIFO without a writer cannot hang the open; it
// changes nothing for the regular files that get past the checks.
constexpr int openFlags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Kernel files are not gophermaps, and writing one may do anything. A
// file system that cannot be told is refused as well.
bool onRealFileSystem(int fd) {
#if defined(__linux__)
  // Written out: not every <linux/magic.h> has them all.
  static const unsigned long kernel[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0xcafe4a11,  // bpf
      0x62656570,  // configfs
      0x6165676c,  // pstore
      0xde5e81e4,  // efivarfs
      0xf97cff8c,  // selinuxfs
      0x43415d53,  // smackfs
      0x65735543,  // fusectl
      0x42494e4d,  // binfmt_misc
      0x7655821,   // resctrl
      0x6e736673,  // nsfs
      0x19800202,  // mqueue
      0x6c6f6f70,  // binderfs
      0x1cd1,      // devpts
      0x09041934,  // anon_inode
      0x50495045,  // pipefs
      0x534f434b,  // sockfs
      0x62646576,  // bdev
      0x0187,      // autofs
      0x444d4142,  // dmabuf
      0x5345434d,  // secretmem
  };
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0)
    return false;
  auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFF;
  return std::find(std::begin(kernel), std::end(kernel), type) == std::end(kernel);
#else
  (void)fd;
  return true;
#endif
}

enum class Access { write, readOnly, lost };

// Write access to the inode that fd has open, in fd. On Linux through
// /proc/self/fd, which names that inode whatever the path names by now.
// Elsewhere, or without /proc or a descriptor to spare, through the path
// again, with the read-only descriptor given up first so that none more
// is needed; kept only if the path still names the same inode.
// readOnly leaves fd open read-only on that inode; lost, on nothing.
Access reopenForWriting(int& fd, const char* path, const struct stat& st) {
#if defined(__linux__)
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  int w = ::open(self.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (w >= 0) {
    ::close(fd);
    fd = w;
    return Access::write;
  }
  if (errno != ENOENT && errno != EMFILE && errno != ENFILE)
    return Access::readOnly;
#endif
  ::close(fd);
  Access access = Access::write;
  fd = ::open(path, O_RDWR | openFlags);
  if (fd < 0) {
    access = Access::readOnly;
    fd = ::open(path, O_RDONLY | openFlags);
  }
  struct stat now;
  if (fd >= 0 && fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
    return access;
  if (fd >= 0)
    ::close(fd);
  fd = -1;
  return Access::lost;
}

bool lock(int fd) {
  int r;
  while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  return r == 0;
}

// Uninitialised bytes, or null when there is not enough memory: a file
// too big for memory must end the run with a message, not an abort.
std::unique_ptr<char[]> allocate(size_t n) { return std::unique_ptr<char[]>(new (std::nothrow) char[n]); }

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

LockedFile::~LockedFile() {
  if (closeCheck_ >= 0)
    ::close(closeCheck_);
  if (fd_ >= 0) {
    restoreMode();
    ::close(fd_);
  }
}

Failure LockedFile::open(const char* path) {
  fd_ = ::open(path, O_RDONLY | openFlags);
  if (fd_ < 0)
    return Failure::openForReading;
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || !onRealFileSystem(fd_))
    return Failure::openForReading;
  Access access = reopenForWriting(fd_, path, st);
  if (access == Access::lost)
    return Failure::openForReading;
  // Another run on the same file, under this name or another, finishes
  // first; this one then reads what it wrote.
  writable_ = access == Access::write && lock(fd_);
  return Failure::none;
}

Failure LockedFile::read() {
  if (lseek(fd_, 0, SEEK_SET) != 0 || fstat(fd_, &st_) != 0)
    return Failure::read;
  size_t cap = static_cast<size_t>(st_.st_size) + 1;  // the spare byte lets the last read see the end
  original_ = allocate(cap);
  size_ = 0;
  if (original_ == nullptr)
    return Failure::read;
  for (;;) {
    if (size_ == cap) {
      cap *= 2;
      auto bigger = allocate(cap);
      if (bigger == nullptr)
        return Failure::read;
      std::memcpy(bigger.get(), original_.get(), size_);
      original_ = std::move(bigger);
    }
    ssize_t n = ::read(fd_, original_.get() + size_, cap - size_);
    if (n == 0)
      return Failure::none;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Failure::read;
    }
    size_ += n;
  }
}

bool LockedFile::changedSinceRead() const {
  struct stat now;
  if (fstat(fd_, &now) != 0)
    return true;
  return now.st_size != st_.st_size || static_cast<size_t>(now.st_size) != size_ ||
         !sameTime(now.st_mtim, st_.st_mtim) || !sameTime(now.st_ctim, st_.st_ctim);
}

Failure LockedFile::beginOverwrite() {
  // Closing a duplicate reports what closing the file would, and leaves
  // a descriptor to put the original back through.
  closeCheck_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (closeCheck_ < 0)
    return Failure::openForWriting;
  written_ = 0;
  resized_ = false;
  // Writing as another user than root clears these bits; the owner may
  // set them again, and nobody else can.
  uid_t me = geteuid();
  modeMayGoBack_ = (st_.st_mode & (S_ISUID | S_ISGID)) != 0 && (me == 0 || me == st_.st_uid);
  modeAtRisk_ = modeMayGoBack_;
  return Failure::none;
}

bool LockedFile::writeAt(size_t at, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t k = pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    bytes.remove_prefix(k);
    at += k;
    written_ = std::max(written_, at);
    resized_ |= at > size_;
  }
  return true;
}

bool LockedFile::sizeAsWritten() const {
  struct stat now;
  return fstat(fd_, &now) == 0 && static_cast<size_t>(now.st_size) == std::max(size_, written_);
}

bool LockedFile::cut(size_t size) {
  resized_ = true;
  // The original bytes past size are gone from here on.
  written_ = std::max(written_, size_);
  return ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool LockedFile::restoreMode() {
  if (!modeAtRisk_)
    return true;
  if (fchmod(fd_, st_.st_mode & 07777) != 0)
    return false;
  modeAtRisk_ = false;
  return true;
}

bool LockedFile::finish() {
  bool ok = restoreMode();
  ok = ::close(closeCheck_) == 0 && ok;
  closeCheck_ = -1;
  return ok;
}

bool LockedFile::rollBack(size_t from) {
  size_t upTo = std::min(written_, size_);
  bool ok = from >= upTo || writeAt(from, content().substr(from, upTo - from));
  ok = ok && (!resized_ || ftruncate(fd_, static_cast<off_t>(size_)) == 0);
  // A delayed write error shows on a close, as it may have the first
  // time.
  int check = closeCheck_ >= 0 ? std::exchange(closeCheck_, -1) : fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  ok = check >= 0 && ::close(check) == 0 && ok;
  // These writes clear the set-id bits again, if finish() had put them
  // back; the mode goes back whether the bytes did or not.
  modeAtRisk_ = modeMayGoBack_;
  return restoreMode() && ok;
}
