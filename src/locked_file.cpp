#include "locked_file.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "bytes.h"
#include "checked_open.h"
#include "stat_times.h"

namespace {

bool lock(int fd) {
  int r;
  while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  return r == 0;
}

}  // namespace

LockedFile::~LockedFile() {
  if (spare_ >= 0)
    ::close(spare_);
  if (fd_ >= 0)
    ::close(fd_);
}

Failure LockedFile::open(const char* path) {
  CheckedOpen opened = openChecked(path);
  if (opened.failure != Failure::none)
    return opened.failure;
  fd_ = opened.fd;
  spare_ = opened.spare;
  // The open's last look serves the first read: a change between it
  // and the read shows in sinceRead() all the same.
  st_ = opened.st;
  looked_ = true;
  // Another run on the same file, under this name or another, finishes
  // first; this one then reads what it wrote.
  writable_ = opened.writable && lock(fd_);
  return Failure::none;
}

Failure LockedFile::read() {
  if (!looked_ && fstat(fd_, &st_) != 0)
    return Failure::read;
  looked_ = false;
  size_t cap = static_cast<size_t>(st_.st_size) + 1;  // the spare byte lets a read see the end
  size_ = 0;
  large_.reset();
  original_ = small_;
  if (cap > fileInPlace) {
    large_ = allocateBytes(cap);
    original_ = large_.get();
    if (original_ == nullptr)
      return Failure::read;
  } else {
    cap = fileInPlace;
  }
  for (;;) {
    if (size_ == cap) {
      cap *= 2;
      auto bigger = allocateBytes(cap);
      if (bigger == nullptr)
        return Failure::read;
      std::memcpy(bigger.get(), original_, size_);
      large_ = std::move(bigger);
      original_ = large_.get();
    }
    ssize_t n = pread(fd_, original_ + size_, cap - size_, static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Failure::read;
    }
    size_ += n;
    // A regular file reads short only at its end; a file that grew
    // meanwhile shows in sinceRead().
    if (n == 0 || size_ < cap)
      return Failure::none;
  }
}

Look LockedFile::sinceRead() const {
  struct stat now;
  if (fstat(fd_, &now) != 0)
    return Look::failed;
  bool same = sameSizeAndTimes(now, st_) && static_cast<size_t>(now.st_size) == size_;
  return same ? Look::asExpected : Look::changed;
}

bool LockedFile::closeCheck() {
  // After a failed check, or without a duplicate from the open, a new
  // one.
  int check = spare_ >= 0 ? spare_ : fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  spare_ = -1;
  return check >= 0 && ::close(check) == 0;
}
