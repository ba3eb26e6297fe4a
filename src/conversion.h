// Reading a gophermap, converting it line by line, and rewriting it in
// place without ever leaving the user with less than they had.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

// A byte buffer allocated once, for the most it can ever hold.
struct Buffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

// The converted file: filled by readFile, written back by writeFile.
extern Buffer outFile;

// The most bytes convert can write for in.
size_t convertedRoom(std::string_view in, bool buildComments);

// Converts the whole of in into out, which has room for convertedRoom
// bytes, and returns the number of bytes written. buildComments picks
// the direction: text to comment lines, or comment lines to text.
size_t convert(std::string_view in, bool buildComments, char* out);

// Reads the regular file at path and converts it into outFile. Ends the
// process with status 1 if it cannot be opened or read.
void readFile(const char* path, bool buildComments);

// Replaces the file's content by outFile. If that fails after the file
// has been emptied, puts the original bytes back and ends the process
// with status 1.
void writeFile(const char* path);

// When failed, prints msg on standard output and ends the process with
// status 1.
void errorExit(bool failed, std::string_view msg);

// Writes all of data to fd, across short writes and interruptions.
bool writeAll(int fd, std::string_view data);
