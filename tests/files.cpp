/*
 * Moves whole files in and out of strings for the tests, in binary mode so that every byte counts.
 * Each call opens and closes the file itself, so a write is flushed before the next step looks at
 * it. Both describe overloads rest on firstDifference for their offsets.
 */
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace velm_test {

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string here, not a test failure.
  s << in.rdbuf();
  return std::move(s).str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void appendFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

namespace {

size_t firstDifference(const std::string& got, const std::string& want) {
  // Stops at the shorter end: "ab" against "abc" gives 2, and equal strings give their length.
  return std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
}

}  // namespace

std::string describe(const std::string& got, const std::string& want) {
  std::ostringstream s;
  s << "file has " << got.size() << " bytes; expected " << want.size() << "; first difference at "
    << firstDifference(got, want);
  return s.str();
}

std::string describe(const std::string& got, const std::string& a, const std::string& b) {
  std::ostringstream s;
  s << "file has " << got.size() << " bytes; expected " << a.size() << " or " << b.size();
  for (const std::string* want : {&a, &b})
    s << "; first difference from the " << want->size() << "-byte form at " << firstDifference(got, *want);
  return s.str();
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // Stepping past the inserted text keeps "a" to "aa" from looping forever; from must not be
  // empty.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

}  // namespace velm_test
