#include "checked_open.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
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

}  // namespace

CheckedOpen openChecked(const char* path) {
  CheckedOpen opened;
  int fd = ::open(path, O_RDONLY | openFlags);
  if (fd < 0) {
    opened.failure = Failure::openForReading;
    return opened;
  }
  struct stat st;
  Access access = Access::lost;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && onRealFileSystem(fd))
    access = reopenForWriting(fd, path, st);
  if (access == Access::lost) {
    if (fd >= 0)
      ::close(fd);
    opened.failure = Failure::openForReading;
    return opened;
  }
  opened.fd = fd;
  opened.writable = access == Access::write;
  return opened;
}
