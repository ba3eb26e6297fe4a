// Reading a gophermap, converting it line by line, and rewriting it in
// place without ever leaving the user with less than they had.
#pragma once

#include <string>
#include <string_view>

// The converted file: filled by readFile, written back by writeFile.
extern std::string outFile;

// Converts the whole of in, appending the result to out. buildComments
// picks the direction: text to comment lines, or comment lines to text.
void convert(std::string_view in, bool buildComments, std::string& out);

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
