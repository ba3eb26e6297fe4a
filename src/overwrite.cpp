#include "overwrite.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>

#include <unistd.h>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include "bytes.h"
#include "debug_check.h"
#include "stat_times.h"

namespace {

constexpr mode_t setIdBits = S_ISUID | S_ISGID;

bool inGroup(gid_t gid) {
  if (getegid() == gid)
    return true;
  // A few groups fit here; a longer list, which getgroups refuses to
  // put in so few, takes room of its own.
  gid_t few[32];
  gid_t* groups = few;
  int n = getgroups(32, few);
  Bytes more;
  if (n < 0) {
    n = getgroups(0, nullptr);
    if (n <= 0 || !(more = allocateBytes(static_cast<size_t>(n) * sizeof(gid_t))))
      return false;
    groups = reinterpret_cast<gid_t*>(more.get());
    n = getgroups(n, groups);
  }
  return n > 0 && std::find(groups, groups + n, gid) != groups + n;
}

#if defined(__linux__)
// The system's default overflow ID, which stat shows for an owner or
// group that velm's user namespace does not map.
constexpr unsigned overflowId = 65534;

// Whether id lies within a range of a /proc/self/uid_map or gid_map,
// "FIRST-INSIDE FIRST-OUTSIDE COUNT" a line. Where /proc is not there
// to say, an ID other than the overflow ID is mapped, as otherwise stat
// would show that instead.
bool mapped(unsigned id, const char* map) {
  int fd = open(map, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT && id != overflowId;
  // The few lines of any usual namespace; a range past them counts as
  // unmapped, which only refuses.
  char text[1024];
  ssize_t n = read(fd, text, sizeof text);
  close(fd);
  const char* at = text;
  const char* end = text + std::max<ssize_t>(n, 0);
  auto number = [&](unsigned long long& value) {
    while (at < end && (*at == ' ' || *at == '\n'))
      ++at;
    auto r = std::from_chars(at, end, value);
    at = r.ptr;
    return r.ec == std::errc();
  };
  for (unsigned long long first, outside, count; number(first) && number(outside) && number(count);)
    if (id >= first && id - first < count)
      return true;
  return false;
}

bool hasCapability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  return syscall(SYS_capget, &header, data) == 0 && (data[cap / 32].effective >> (cap % 32) & 1) != 0;
}
#endif

// Whether velm may set the set-id bits ids of a file, as st shows it,
// again once its writes dropped them, as the system will decide: a
// chmod is the owner's or, on Linux, one's with CAP_FOWNER, and keeps
// set-group-ID only for a member of the file's group or one with
// CAP_FSETID. A capability counts only where velm's user namespace maps
// the file's owner and group; an owner unmapped shows as the overflow
// ID, which may be velm's own there too: both must be mapped either way.
bool canSetBack(const struct stat& st, mode_t ids) {
#if defined(__linux__)
  if (!mapped(st.st_uid, "/proc/self/uid_map") || !mapped(st.st_gid, "/proc/self/gid_map"))
    return false;
  bool owner = geteuid() == st.st_uid || hasCapability(CAP_FOWNER);
  return owner && ((ids & S_ISGID) == 0 || inGroup(st.st_gid) || hasCapability(CAP_FSETID));
#else
  uid_t me = geteuid();
  return me == 0 || (me == st.st_uid && ((ids & S_ISGID) == 0 || inGroup(st.st_gid)));
#endif
}

}  // namespace

Overwrite::~Overwrite() {
  if (open_)
    rollBack();
}

Failure Overwrite::begin() {
  VELM_CHECK(!begun_);
  begun_ = true;
  // Better not to write at all than to lose bits that velm's writes
  // make the system drop.
  const struct stat& st = file_.asRead();
  mode_t ids = st.st_mode & setIdBits;
  if (ids != 0 && !canSetBack(st, ids))
    return Failure::openForWriting;
  modeAtRisk_ = ids != 0;
  open_ = true;
  return Failure::none;
}

// False when the look could not be made.
bool Overwrite::lookBeforeChange() {
  struct stat now;
  if (fstat(file_.descriptor(), &now) != 0)
    return false;
  size_t expected = std::max(file_.content().size(), written_);
  changed_ |= static_cast<size_t>(now.st_size) != expected || !modeAsLeft(now);
  return true;
}

// On a map with set-id bits, whether the mode is as velm's own writes
// left it. The first look after velm's first change learns it: the mode
// as read, but for set-id bits that the system may have dropped.
bool Overwrite::modeAsLeft(const struct stat& now) {
  if (!modeAtRisk_)
    return true;
  mode_t mode = now.st_mode & 07777;
  if (!changing_)
    return mode == modeAsRead();
  if (!modeSeen_) {
    if ((mode & ~setIdBits) != (modeAsRead() & ~setIdBits) || (mode & ~modeAsRead()) != 0)
      return false;
    modeSeen_ = true;
    modeLeft_ = mode;
    return true;
  }
  return mode == modeLeft_ || (modeBack_ && mode == modeAsRead());
}

bool Overwrite::write(std::string_view bytes) {
  VELM_CHECK(open_ && !bytes.empty());
  bool first = at_ == from_;
  if (first) {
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
  // Right after it, what the system dropped for velm's write.
  return !first || !modeAtRisk_ || lookBeforeChange();
}

bool Overwrite::writeAt(size_t at, std::string_view bytes) {
  changing_ = true;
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

// Bytes past the new end may be the other program's: no cut; and no
// set-id bit goes back over its change.
Failure Overwrite::leaveChanged() {
  open_ = false;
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
      changing_ = true;
      if (ftruncate(fd, static_cast<off_t>(at_)) != 0)
        return rollBack();
    }
  }
  if (changed_)
    return leaveChanged();
  if (!file_.closeCheck())
    return rollBack();
  // The look after velm's last write or cut: the file must be as long
  // as the new content, with the mode its writes left, and the same
  // after it is read back. A mode found otherwise is another program's
  // doing since: a chmod, or a write by another user, which makes the
  // system drop a set-id bit. A write that lands after the second look,
  // or within the same tick of the file system's clock as the first,
  // cannot be seen; nor a store through a shared mapping whose page is
  // dirty already, which moves no time, nor a write that entered the
  // system, moving the times, before the first look and whose bytes
  // land after the read-back.
  struct stat last;
  if (fstat(fd, &last) != 0)
    return rollBack();
  if (static_cast<size_t>(last.st_size) != at_ || !modeAsLeft(last))
    return over(Failure::changed);
  Look look = proof.check(fd, file_.content());
  struct stat now;
  if (look == Look::failed || fstat(fd, &now) != 0)
    return rollBack();
  if (look != Look::asExpected || !sameSizeAndTimes(now, last))
    return over(Failure::changed);
  // The new content, proven, and nothing else changed the file: the
  // set-id bits that velm's writes dropped go back, and a last look
  // finds them there and the bytes untouched.
  if (modeAtRisk_ && modeLeft_ != modeAsRead()) {
    if (fchmod(fd, modeAsRead()) != 0)
      return rollBack();
    modeBack_ = true;
    struct stat after;
    if (fstat(fd, &after) != 0)
      return rollBack();
    if (after.st_size != now.st_size || !sameTime(modifiedAt(after), modifiedAt(now)) ||
        (after.st_mode & 07777) != modeAsRead())
      return over(Failure::changed);
  }
  return over(Failure::none);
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
  // The set-id bits that velm's writes dropped, these included, go back
  // unless another program changed the mode meanwhile, and are looked at
  // again: the system may drop a set-id bit without a word.
  bool modeBack = true, modeChanged = false;
  struct stat now;
  if (modeAtRisk_) {
    modeBack = fstat(fd, &now) == 0;
    if (modeBack && !modeAsLeft(now)) {
      modeBack = false;
      modeChanged = true;
    } else if (modeBack && (now.st_mode & 07777) != modeAsRead()) {
      modeBack = fchmod(fd, modeAsRead()) == 0 && fstat(fd, &now) == 0 && (now.st_mode & 07777) == modeAsRead();
    }
  }
  if (bytesBack && lengthBack && closed && modeBack)
    return Failure::write;
  // A step failed, which may not have mattered: a last look tells.
  bool isOriginal = fstat(fd, &now) == 0 && static_cast<size_t>(now.st_size) == original.size() &&
                    (bytesBack || readsAsOriginal(fd, original, from_) == Look::asExpected);
  if (isOriginal && modeChanged)
    return Failure::changed;
  return isOriginal && (now.st_mode & 07777) == modeAsRead() ? Failure::write : Failure::restore;
}
