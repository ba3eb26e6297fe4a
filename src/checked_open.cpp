#include "checked_open.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// VELM_PORTABLE_ONLY takes the paths of a system velm knows nothing
// about, so that the tests can run them on Linux too.
#if defined(VELM_PORTABLE_ONLY)
#elif defined(__linux__)
#define VELM_LINUX 1
#include <sys/vfs.h>
#elif defined(__NetBSD__)
#define VELM_FSTYPENAME 1
#include <sys/statvfs.h>
#elif defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__APPLE__)
#define VELM_FSTYPENAME 1
// <sys/mount.h> wants <sys/param.h> first there.
#include <sys/param.h>

#include <sys/mount.h>
#if defined(O_EMPTY_PATH)
#define VELM_EMPTY_PATH 1
#endif
#endif

namespace {

// O_NONBLOCK so that a FIFO without a writer cannot hang the open; it
// changes nothing for the regular files that get past the checks. Every
// open is an openat: musl's open() follows O_CLOEXEC with an fcntl for
// kernels older than the flag, a system call more each time.
constexpr int openFlags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

#if defined(VELM_LINUX)
constexpr unsigned long procfs = 0x9fa0;
#endif

// Kernel files are not gophermaps, and writing one may do anything. A
// file system that cannot be told is refused as well.
bool onRealFileSystem(int fd) {
#if defined(VELM_LINUX)
  // Written out: not every <linux/magic.h> has them all.
  static const unsigned long kernel[] = {
      procfs,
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
#elif defined(VELM_FSTYPENAME)
  // The names these systems give their kernel file systems; tmpfs and
  // nullfs hold real files.
  static const char* const kernel[] = {
      "procfs", "linprocfs", "linsysfs", "devfs", "fdescfs", "fdesc", "kernfs", "ptyfs", "mqueuefs",
  };
#if defined(__NetBSD__)
  struct statvfs fs;
  if (fstatvfs(fd, &fs) != 0)
    return false;
#else
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0)
    return false;
#endif
  return std::none_of(std::begin(kernel), std::end(kernel),
                      [&](const char* name) { return std::strcmp(fs.f_fstypename, name) == 0; });
#else
  // POSIX has no way to tell.
  (void)fd;
  return true;
#endif
}

// Whether fd has the inode that st describes; now is fd's look.
bool sameFile(int fd, const struct stat& st, struct stat& now) {
  return fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Write access to the inode that fd has open, whose look is st,
// without going through its path: on Linux by /proc/self/fd, on
// FreeBSD by O_EMPTY_PATH. Fails with ENOSYS where the system has no
// such way, or it does not lead to that inode.
int reopenForWriting(int fd, const struct stat& st) {
#if defined(VELM_LINUX)
  // Only procfs's entries are the process's own descriptors: a folder
  // mounted over /proc/self/fd may hold a FIFO or a device by that
  // name, which the open would reach. So the folder is checked first,
  // and the entry opened in the folder that was checked.
  int fds = ::openat(AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0)
    return -1;  // ENOENT without /proc, EMFILE without a descriptor to spare
  // Built without allocating, so that nothing after the open can touch
  // its errno.
  char name[16];
  *std::to_chars(name, std::end(name) - 1, fd).ptr = '\0';
  // Even on procfs the folder may be another process's, where a mount
  // namespace leads /proc/self there: its entry is that process's
  // descriptor, maybe a FIFO or a device. Looked at through its link,
  // which opens nothing, the entry must be fd's own file, or the folder
  // is not this process's and the path is the way.
  struct statfs fs;
  struct stat entry;
  if (fstatfs(fds, &fs) != 0 || (static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFF) != procfs ||
      fstatat(fds, name, &entry, 0) != 0 || !S_ISREG(entry.st_mode) || entry.st_dev != st.st_dev ||
      entry.st_ino != st.st_ino) {
    ::close(fds);
    errno = ENOSYS;
    return -1;
  }
  int w = ::openat(fds, name, O_RDWR | openFlags);
  int error = errno;
  ::close(fds);
  errno = error;
  return w;
#elif defined(VELM_EMPTY_PATH)
  (void)st;
  int w = openat(fd, "", O_RDWR | O_EMPTY_PATH | openFlags);
  // Lacking a descriptor or the right to write, the path would fare no
  // better; any other refusal may be the flag's own rules for a
  // descriptor not opened with O_PATH, and the path is the way round.
  if (w < 0 && errno != EMFILE && errno != ENFILE && errno != EACCES)
    errno = ENOSYS;
  return w;
#else
  (void)fd;
  (void)st;
  errno = ENOSYS;
  return -1;
#endif
}

// Write access through the path again, which may name another node by
// now: a fresh read-only open checks that it still names the checked
// inode, then the write open, which cannot block or take a terminal,
// is checked the same way. What the path names between those two opens
// is opened for writing and closed unread and unwritten if it is not
// the file.
int reopenByPath(const char* path, const struct stat& st) {
  int r = ::openat(AT_FDCWD, path, O_RDONLY | openFlags);
  if (r < 0)
    return -1;
  struct stat now;
  bool same = sameFile(r, st, now);
  ::close(r);
  if (!same)
    return -1;
  return ::openat(AT_FDCWD, path, O_RDWR | openFlags);
}

}  // namespace

CheckedOpen openChecked(const char* path) {
  CheckedOpen opened;
  int fd = ::openat(AT_FDCWD, path, O_RDONLY | openFlags);
  struct stat& st = opened.st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !onRealFileSystem(fd)) {
    if (fd >= 0)
      ::close(fd);
    opened.failure = Failure::openForReading;
    return opened;
  }
  int w = reopenForWriting(fd, st);
  // No such way here, no /proc mounted, another file system on it or
  // another process's folder in its place, or a kernel without the
  // flag. Without a descriptor to spare the path is no way round either.
  if (w < 0 && (errno == ENOSYS || errno == ENOENT || errno == ENOTDIR || errno == EINVAL))
    w = reopenByPath(path, st);
  // The write open may name another file: one swapped in for the path,
  // or one that another process, whose /proc folder stands in for this
  // one's, put at that descriptor after the look. Its look is the one
  // the first read is checked against.
  struct stat now;
  if (w >= 0 && !sameFile(w, st, now)) {
    ::close(w);
    w = -1;
  }
  opened.writable = w >= 0;
  if (opened.writable) {
    // The read-only descriptor becomes a duplicate of the one for
    // writing, in one call: its close will show a delayed write error.
    // velm starts no program, so the duplicate's lost close-on-exec
    // flag does not matter.
    st = now;
    if (dup2(w, fd) < 0) {
      ::close(fd);
      fd = -1;
    }
    opened.spare = fd;
    fd = w;
  }
  opened.fd = fd;
  return opened;
}
