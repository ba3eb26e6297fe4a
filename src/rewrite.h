// The rewrite: one gophermap converted in place, from the open to the
// close that lets go of its lock.
#pragma once

#include "failure.h"
#include "line_rules.h"

// Opens the file at path (see LockedFile::open), takes its lock, reads
// it, converts its content in the direction given and writes the result
// over it, from the first line that changes; a conversion that changes
// nothing writes nothing, but the file must still be writable. If
// another program wrote to the file between the read and the first
// write, it is read again, a few times at most. Signals that would end
// the process are held while the file holds neither its old content nor
// its new one.
//
// none means that the file, when the lock was let go, held exactly the
// converted content from its first byte to its last. Otherwise the
// failure says what the file holds: the original (openForReading, read,
// openForWriting, write), possibly not (restore), or another program's
// changes (changed).
Failure rewrite(const char* path, Direction direction);
