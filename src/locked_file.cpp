#include "locked_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "checked_open.h"
#include "stat_times.h"

namespace {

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
  CheckedOpen opened = openChecked(path);
  if (opened.failure != Failure::none)
    return opened.failure;
  fd_ = opened.fd;
  // Another run on the same file, under this name or another, finishes
  // first; this one then reads what it wrote.
  writable_ = opened.writable && lock(fd_);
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
         !sameTime(modifiedAt(now), modifiedAt(st_)) || !sameTime(changedAt(now), changedAt(st_));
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
