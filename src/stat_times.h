// The modification and change times of a struct stat, whose members
// macOS names otherwise, and whether two looks at a file found the same
// size and times: no write between them that the clock could tell.
#pragma once

#include <ctime>

#include <sys/stat.h>

#if defined(__APPLE__)
inline const timespec& modifiedAt(const struct stat& st) { return st.st_mtimespec; }
inline const timespec& changedAt(const struct stat& st) { return st.st_ctimespec; }
#else
inline const timespec& modifiedAt(const struct stat& st) { return st.st_mtim; }
inline const timespec& changedAt(const struct stat& st) { return st.st_ctim; }
#endif

inline bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

inline bool sameSizeAndTimes(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && sameTime(modifiedAt(a), modifiedAt(b)) && sameTime(changedAt(a), changedAt(b));
}
