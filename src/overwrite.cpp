#include "overwrite.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file is read back in pieces of this size: small enough to stay in
// the cache while the checksum goes over them, large enough that the
// calls cost little.
constexpr size_t readBackPiece = size_t{128} << 10;

// A checksum is kept for each block of this size, so that a large file
// can be read back on threads beside the caller's, as many as there are
// converters: reading and summing 64 MiB takes one thread about 18 ms,
// four about 6 (measured on a shared 15-CPU machine).
constexpr size_t sumBlock = size_t{4} << 20;
constexpr size_t readBackAloneBelow = size_t{8} << 20;
constexpr unsigned readBackHelpers = 3;

bool inGroup(gid_t gid) {
  if (getegid() == gid)
    return true;
  int n = getgroups(0, nullptr);
  if (n <= 0)
    return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = getgroups(n, groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Reads up to n bytes at `at`, across short reads and interruptions; the
// count read, short only at the end of the file, or -1.
ssize_t readAt(int fd, char* to, size_t n, size_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = pread(fd, to + got, n - got, static_cast<off_t>(at + got));
    if (k < 0 && errno == EINTR)
      continue;
    if (k < 0)
      return -1;
    if (k == 0)
      break;
    got += static_cast<size_t>(k);
  }
  return static_cast<ssize_t>(got);
}

// Reads bytes [begin, end) of fd a piece at a time and hands each piece
// and its offset to take, which says whether it is as expected: failed
// when a read fails, changed when the file ends early or take says no.
template <typename Take>
Look readBack(int fd, size_t begin, size_t end, Take&& take) {
  char piece[readBackPiece];
  for (size_t at = begin; at < end;) {
    ssize_t n = readAt(fd, piece, std::min(readBackPiece, end - at), at);
    if (n < 0)
      return Look::failed;
    if (n == 0)
      return Look::changed;
    std::string_view got(piece, static_cast<size_t>(n));
    if (!take(at, got))
      return Look::changed;
    at += got.size();
  }
  return Look::asExpected;
}

// For readBack: each piece the same as the original's bytes there.
auto sameAs(std::string_view original) {
  return [original](size_t at, std::string_view got) { return got == original.substr(at, got.size()); };
}

}  // namespace

Overwrite::~Overwrite() {
  if (open_)
    rollBack();
}

Failure Overwrite::begin() {
  // Writing as another user than root clears these bits. The owner may
  // set them again, but set-group-ID only as a member of the file's
  // group; nobody else can. Better not to write at all than to lose them.
  const struct stat& st = file_.st_;
  mode_t ids = st.st_mode & (S_ISUID | S_ISGID);
  uid_t me = geteuid();
  if (ids != 0 && me != 0 && (me != st.st_uid || ((ids & S_ISGID) != 0 && !inGroup(st.st_gid))))
    return Failure::openForWriting;
  modeAtRisk_ = ids != 0;
  // Closing a duplicate reports what closing the file would, and leaves
  // a descriptor to put the original back through.
  closeCheck_ = fcntl(file_.fd_, F_DUPFD_CLOEXEC, 0);
  if (closeCheck_ < 0)
    return Failure::openForWriting;
  open_ = true;
  return Failure::none;
}

Look Overwrite::length() const {
  struct stat now;
  if (fstat(file_.fd_, &now) != 0)
    return Look::failed;
  return static_cast<size_t>(now.st_size) == std::max(file_.size_, written_) ? Look::asExpected
                                                                             : Look::changed;
}

bool Overwrite::lengthAsWritten() {
  Look look = length();
  changed_ |= look == Look::changed;
  return look != Look::failed;
}

bool Overwrite::write(std::string_view bytes) {
  if (!lengthAsWritten())
    return false;
  if (!addToSums(bytes) || !writeAt(at_, bytes))
    return false;
  at_ += bytes.size();
  return lengthAsWritten();
}

bool Overwrite::writeAt(size_t at, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t k = pwrite(file_.fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    bytes.remove_prefix(k);
    at += k;
    written_ = std::max(written_, at);
    resized_ |= at > file_.size_;
  }
  return true;
}

bool Overwrite::addToSums(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), sumBlock - inBlock_);
    block_.add(bytes.substr(0, n));
    bytes.remove_prefix(n);
    inBlock_ += n;
    if (inBlock_ == sumBlock && !endBlock())
      return false;
  }
  return true;
}

// False when there is no memory for the sum: a failed write.
bool Overwrite::endBlock() {
  try {
    sums_.push_back(block_.sum());
  } catch (const std::bad_alloc&) {
    return false;
  }
  block_ = {};
  inBlock_ = 0;
  return true;
}

Failure Overwrite::commit() {
  Look look = changed_ ? Look::changed : length();
  if (look == Look::changed) {
    // Bytes past the new end may be the other program's: no cut.
    open_ = false;
    restoreMode();
    closeCheck();
    return Failure::changed;
  }
  if (look == Look::failed)
    return rollBack();
  if (at_ < file_.size_) {
    resized_ = true;
    // The original bytes past at_ are gone from here on.
    written_ = std::max(written_, file_.size_);
    if (ftruncate(file_.fd_, static_cast<off_t>(at_)) != 0)
      return rollBack();
  }
  if (!restoreMode() || !closeCheck())
    return rollBack();
  // Last, since nothing velm does changes the file after it: the check
  // that no other program's write, between two of velm's checks, was
  // hidden by what velm wrote or cut next.
  look = holdsNewContent();
  if (look == Look::failed)
    return rollBack();
  open_ = false;
  return look == Look::changed ? Failure::changed : Failure::none;
}

Look Overwrite::holdsNewContent() {
  struct stat now;
  if (fstat(file_.fd_, &now) != 0)
    return Look::failed;
  if (static_cast<size_t>(now.st_size) != at_)
    return Look::changed;
  if (inBlock_ != 0 && !endBlock())
    return Look::failed;
  // Thread t reads blocks t, t + step, ...; a thread that cannot start
  // leaves its blocks to this one.
  std::array<std::thread, readBackHelpers> helpers;
  std::array<Look, readBackHelpers + 1> seen;
  seen.fill(Look::asExpected);
  unsigned step = at_ < readBackAloneBelow ? 1 : readBackHelpers + 1;
  for (unsigned t = 1; t < step; ++t) {
    try {
      helpers[t - 1] = std::thread([this, &seen, t, step] { seen[t] = lookAtBlocks(t, step); });
    } catch (const std::exception&) {
      seen[t] = lookAtBlocks(t, step);
    }
  }
  seen[0] = lookAtBlocks(0, step);
  for (std::thread& t : helpers)
    if (t.joinable())
      t.join();
  if (std::find(seen.begin(), seen.end(), Look::failed) != seen.end())
    return Look::failed;
  return std::find(seen.begin(), seen.end(), Look::changed) != seen.end() ? Look::changed : Look::asExpected;
}

// Blocks first, first + step, ...: those that begin before from_ are
// compared with the original in memory, the others' sums with those
// kept while writing.
Look Overwrite::lookAtBlocks(size_t first, size_t step) const {
  size_t before = (from_ + sumBlock - 1) / sumBlock;  // blocks of the original
  std::string_view original = file_.content();
  for (size_t b = first; b < before + sums_.size(); b += step) {
    size_t begin = b < before ? b * sumBlock : from_ + (b - before) * sumBlock;
    size_t end = std::min(b < before ? from_ : at_, begin + sumBlock);
    Look look;
    if (b < before) {
      look = readBack(file_.fd_, begin, end, sameAs(original));
    } else {
      Checksum back;
      look = readBack(file_.fd_, begin, end, [&](size_t, std::string_view got) {
        back.add(got);
        return true;
      });
      if (look == Look::asExpected && back.sum() != sums_[b - before])
        look = Look::changed;
    }
    if (look != Look::asExpected)
      return look;
  }
  return Look::asExpected;
}

bool Overwrite::closeCheck() {
  // A delayed write error shows on a close; after a failed one, again
  // on the close of another duplicate.
  int check = closeCheck_ >= 0 ? closeCheck_ : fcntl(file_.fd_, F_DUPFD_CLOEXEC, 0);
  closeCheck_ = -1;
  return check >= 0 && ::close(check) == 0;
}

bool Overwrite::restoreMode() {
  if (!modeAtRisk_)
    return true;
  // The system may drop a bit without a word: the mode is looked at
  // again.
  mode_t mode = file_.st_.st_mode & 07777;
  struct stat now;
  return fchmod(file_.fd_, mode) == 0 && fstat(file_.fd_, &now) == 0 && (now.st_mode & 07777) == mode;
}

Failure Overwrite::rollBack() {
  open_ = false;
  size_t upTo = std::min(written_, file_.size_);
  bool bytesBack = from_ >= upTo || writeAt(from_, file_.content().substr(from_, upTo - from_));
  bool lengthBack = !resized_ || ftruncate(file_.fd_, static_cast<off_t>(file_.size_)) == 0;
  bool closed = closeCheck();
  // These writes clear the set-id bits again, if commit() had put them
  // back; the mode goes back whether the bytes did or not.
  bool modeBack = restoreMode();
  if (bytesBack && lengthBack && closed && modeBack)
    return Failure::write;
  // A step failed, which may not have mattered: a last look tells.
  return isOriginal(bytesBack) ? Failure::write : Failure::restore;
}

bool Overwrite::isOriginal(bool bytesBack) const {
  struct stat now;
  if (fstat(file_.fd_, &now) != 0 || static_cast<size_t>(now.st_size) != file_.size_ ||
      (now.st_mode & 07777) != (file_.st_.st_mode & 07777))
    return false;
  if (bytesBack)
    return true;
  // Only the bytes from from_ on were written over.
  return readBack(file_.fd_, from_, file_.size_, sameAs(file_.content())) == Look::asExpected;
}
