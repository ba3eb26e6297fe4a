#include "checked_open.h"

#include <algorithm>
#include <cerrno>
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
#endif

namespace {

// O_NONBLOCK so that a FIFO swapped in for the path cannot hang the
// open; it changes nothing for the regular files that get past the
// checks. O_NOCTTY so that a terminal swapped in does not become velm's.
// Every open is an openat: musl's open() follows O_CLOEXEC with an fcntl
// for kernels older than the flag, a system call more each time.
constexpr int openFlags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// What the system tells of a file system, by the path or by a
// descriptor.
#if defined(VELM_LINUX)
using FileSystem = struct statfs;
bool lookAt(const char* path, FileSystem& fs) { return statfs(path, &fs) == 0; }
bool lookAt(int fd, FileSystem& fs) { return fstatfs(fd, &fs) == 0; }
#elif defined(__NetBSD__)
using FileSystem = struct statvfs;
bool lookAt(const char* path, FileSystem& fs) { return statvfs(path, &fs) == 0; }
bool lookAt(int fd, FileSystem& fs) { return fstatvfs(fd, &fs) == 0; }
#elif defined(VELM_FSTYPENAME)
using FileSystem = struct statfs;
bool lookAt(const char* path, FileSystem& fs) { return statfs(path, &fs) == 0; }
bool lookAt(int fd, FileSystem& fs) { return fstatfs(fd, &fs) == 0; }
#endif

// Kernel files are not gophermaps, and writing one may do anything. A
// file system that cannot be told is refused as well. where is the path
// or the descriptor.
template <class Where>
bool onRealFileSystem(Where where) {
#if defined(VELM_LINUX)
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
  FileSystem fs;
  if (!lookAt(where, fs))
    return false;
  auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFF;
  return std::find(std::begin(kernel), std::end(kernel), type) == std::end(kernel);
#elif defined(VELM_FSTYPENAME)
  // The names these systems give their kernel file systems; tmpfs and
  // nullfs hold real files.
  static const char* const kernel[] = {
      "procfs", "linprocfs", "linsysfs", "devfs", "fdescfs", "fdesc", "kernfs", "ptyfs", "mqueuefs",
  };
  FileSystem fs;
  if (!lookAt(where, fs))
    return false;
  return std::none_of(std::begin(kernel), std::end(kernel),
                      [&](const char* name) { return std::strcmp(fs.f_fstypename, name) == 0; });
#else
  // POSIX has no way to tell.
  (void)where;
  return true;
#endif
}

// /dev/null at each of descriptors 0, 1 and 2 that is closed: an open
// takes the lowest free number, so they all are open once one lands
// above them.
bool openStandardStreams() {
  for (;;) {
    int null = ::openat(AT_FDCWD, "/dev/null", O_RDWR | O_NOCTTY);
    if (null < 0)
      return false;
    if (null > STDERR_FILENO) {
      ::close(null);
      return true;
    }
  }
}

// The path opened for reading and writing, or read-only where that is
// refused, so that a file velm may read but not write is told apart
// from one it cannot open at all; -1 when neither open succeeds.
int openPath(const char* path, bool& writable) {
  int fd = ::openat(AT_FDCWD, path, O_RDWR | openFlags);
  writable = fd >= 0;
  if (fd < 0)
    fd = ::openat(AT_FDCWD, path, O_RDONLY | openFlags);
  return fd;
}

}  // namespace

CheckedOpen openChecked(const char* path) {
  CheckedOpen opened;
  // The look opens nothing: what is not a regular file on a real file
  // system is refused before any open, so that a FIFO's reader never
  // sees a writer and a device is never opened.
  struct stat look;
  if (fstatat(AT_FDCWD, path, &look, 0) != 0 || !S_ISREG(look.st_mode) || !onRealFileSystem(path)) {
    opened.failure = Failure::openForReading;
    return opened;
  }
  // Opened at 0, 1 or 2, the map would stand where the caller left a
  // standard stream closed, and a message for that stream would go into
  // it: the streams get /dev/null first, and the path is opened again.
  // An open that lands above them proves all three open, and nothing
  // else needs asking.
  int fd = openPath(path, opened.writable);
  if (fd >= 0 && fd <= STDERR_FILENO) {
    ::close(fd);
    fd = openStandardStreams() ? openPath(path, opened.writable) : -1;
  }
  if (fd < 0) {
    opened.failure = Failure::openForReading;
    return opened;
  }
  // The descriptor must be the file looked at: what is swapped in for
  // the path between the look and the open is opened, without blocking
  // and never as a terminal, and closed unread and unwritten. The look
  // at the path and the open are moments apart, hence the second look
  // at the file system, of the descriptor.
  struct stat& st = opened.st;
  Failure failure = Failure::none;
  if (fstat(fd, &st) != 0)
    failure = Failure::openForReading;
  else if (st.st_dev != look.st_dev || st.st_ino != look.st_ino)
    failure = Failure::openForWriting;
  else if (!S_ISREG(st.st_mode) || !onRealFileSystem(fd))
    failure = Failure::openForReading;
  if (failure != Failure::none) {
    ::close(fd);
    opened.failure = failure;
    return opened;
  }
  // A duplicate, had now: its close reports a delayed write error, and
  // without a descriptor to spare for it the file is read but not
  // written. velm starts no program, so that it lacks close-on-exec does
  // not matter; with it, musl's fcntl would set the flag again, a
  // system call more.
  if (opened.writable) {
    opened.spare = dup(fd);
    opened.writable = opened.spare >= 0;
  }
  opened.fd = fd;
  return opened;
}
