// Room for bytes that the caller fills: uninitialised, or null when
// there is not enough memory, so that a file too big for memory ends the
// run with a message rather than an abort.
#pragma once

#include <cstddef>
#include <memory>

std::unique_ptr<char[]> allocateBytes(size_t n);
