// Reading, writing and looking at the files velm works on.
#pragma once

#include <string>

#include <sys/stat.h>

namespace velm_test {

std::string contents(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
void appendFile(const std::string& path, const std::string& content);

// A failed stat fails the test.
struct stat statOf(const std::string& path);

bool sameTime(const timespec& a, const timespec& b);

// Describes a mismatch of large contents without printing them: got
// against the content it should be, or against either of two.
std::string describe(const std::string& got, const std::string& want);
std::string describe(const std::string& got, const std::string& a, const std::string& b);

void replaceAll(std::string& s, const std::string& from, const std::string& to);

}  // namespace velm_test
