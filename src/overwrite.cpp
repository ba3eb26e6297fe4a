#include "overwrite.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

#include <unistd.h>

#include "debug_check.h"
#include "stat_times.h"

namespace {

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

}  // namespace

Overwrite::~Overwrite() {
  if (open_)
    rollBack();
}

Failure Overwrite::begin() {
  VELM_CHECK(!begun_);
  begun_ = true;
  // Writing as another user than root clears these bits. The owner may
  // set them again, but set-group-ID only as a member of the file's
  // group; nobody else can. Better not to write at all than to lose them.
  const struct stat& st = file_.asRead();
  mode_t ids = st.st_mode & (S_ISUID | S_ISGID);
  if (ids != 0) {
    uid_t me = geteuid();
    if (me != 0 && (me != st.st_uid || ((ids & S_ISGID) != 0 && !inGroup(st.st_gid))))
      return Failure::openForWriting;
  }
  modeAtRisk_ = ids != 0;
  open_ = true;
  return Failure::none;
}

Look Overwrite::lengthAsLeft() const {
  struct stat now;
  if (fstat(file_.descriptor(), &now) != 0)
    return Look::failed;
  size_t expected = std::max(file_.content().size(), written_);
  return static_cast<size_t>(now.st_size) == expected ? Look::asExpected : Look::changed;
}

// False when the look could not be made.
bool Overwrite::lookBeforeChange() {
  Look look = lengthAsLeft();
  changed_ |= look == Look::changed;
  return look != Look::failed;
}

bool Overwrite::write(std::string_view bytes) {
  VELM_CHECK(open_ && !bytes.empty());
  if (at_ == from_) {
    // The first write: the file must be as it was read, or it is read
    // again before a byte is written.
    switch (file_.sinceRead()) {
      case Look::asExpected:
        break;
      case Look::changed:
        changedBeforeWriting_ = true;
        open_ = false;
        return false;
      case Look::failed:
        return false;
    }
  } else if (!lookBeforeChange()) {
    return false;
  }
  if (!writeAt(at_, bytes))
    return false;
  at_ += bytes.size();
  return true;
}

bool Overwrite::writeAt(size_t at, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t k = pwrite(file_.descriptor(), bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (k < 0 && errno == EINTR)
      continue;
    // Past the file-size limit the system raises SIGXFSZ, held here with
    // the others; let go, it would end velm before it can say so.
    // Ignoring it drops it: the failed write tells.
    if (k < 0 && errno == EFBIG)
      signal(SIGXFSZ, SIG_IGN);
    if (k <= 0)
      return false;
    bytes.remove_prefix(k);
    at += k;
    written_ = std::max(written_, at);
    resized_ |= at > file_.content().size();
  }
  return true;
}

// Bytes past the new end may be the other program's: no cut.
Failure Overwrite::leaveChanged() {
  open_ = false;
  restoreMode();
  file_.closeCheck();
  return Failure::changed;
}

Failure Overwrite::commit(const ReadBack& proof) {
  VELM_CHECK(open_ && proof.end() == at_);
  int fd = file_.descriptor();
  size_t size = file_.content().size();
  if (!changed_ && at_ < size) {
    if (!lookBeforeChange())
      return rollBack();
    if (!changed_) {
      resized_ = true;
      // The original bytes past at_ are gone from here on.
      written_ = std::max(written_, size);
      if (ftruncate(fd, static_cast<off_t>(at_)) != 0)
        return rollBack();
    }
  }
  if (changed_)
    return leaveChanged();
  if (!restoreMode() || !file_.closeCheck())
    return rollBack();
  // The look after velm's last change: the file must be as long as the
  // new content, with the mode velm put back, and the same after it is
  // read back. A mode found otherwise is another program's doing since:
  // a chmod, or a write by another user, which makes the system drop a
  // set-id bit. A write that lands after the second look, or within the
  // same tick of the file system's clock as the first, cannot be seen;
  // nor a store through a shared mapping whose page is dirty already,
  // which moves no time, nor a write that entered the system, moving the
  // times, before the first look and whose bytes land after the
  // read-back.
  struct stat last;
  if (fstat(fd, &last) != 0)
    return rollBack();
  if (static_cast<size_t>(last.st_size) != at_ || !modeAsBefore(last)) {
    open_ = false;
    return Failure::changed;
  }
  Look look = proof.check(fd, file_.content());
  struct stat now;
  if (look == Look::failed || fstat(fd, &now) != 0)
    return rollBack();
  open_ = false;
  return look == Look::asExpected && sameSizeAndTimes(now, last) ? Failure::none : Failure::changed;
}

bool Overwrite::restoreMode() {
  return !modeAtRisk_ || fchmod(file_.descriptor(), file_.asRead().st_mode & 07777) == 0;
}

// On a map with set-id bits, whether the mode is the one it was read
// with.
bool Overwrite::modeAsBefore(const struct stat& now) const {
  return !modeAtRisk_ || (now.st_mode & 07777) == (file_.asRead().st_mode & 07777);
}

Failure Overwrite::rollBack() {
  VELM_CHECK(open_);
  open_ = false;
  int fd = file_.descriptor();
  std::string_view original = file_.content();
  size_t upTo = std::min(written_, original.size());
  bool bytesBack = from_ >= upTo || writeAt(from_, original.substr(from_, upTo - from_));
  bool lengthBack = !resized_ || ftruncate(fd, static_cast<off_t>(original.size())) == 0;
  bool closed = file_.closeCheck();
  // These writes clear the set-id bits again, if commit() had put them
  // back; the mode goes back whether the bytes did or not, and is looked
  // at again: the system may drop a set-id bit without a word.
  struct stat now;
  bool modeBack = restoreMode() && (!modeAtRisk_ || (fstat(fd, &now) == 0 && modeAsBefore(now)));
  if (bytesBack && lengthBack && closed && modeBack)
    return Failure::write;
  // A step failed, which may not have mattered: a last look tells.
  bool isOriginal = fstat(fd, &now) == 0 && static_cast<size_t>(now.st_size) == original.size() &&
                    (now.st_mode & 07777) == (file_.asRead().st_mode & 07777) &&
                    (bytesBack || readsAsOriginal(fd, original, from_) == Look::asExpected);
  return isOriginal ? Failure::write : Failure::restore;
}
