// The modification and change times of a struct stat, whose members
// macOS names otherwise.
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
