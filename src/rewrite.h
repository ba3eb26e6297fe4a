// The rewrite: the converted file written over the old one, in place,
// or the old one put back.
#pragma once

#include "failure.h"
#include "line_rules.h"

class LockedFile;

// Converts the file's content in the direction given and writes the
// result over it, from the first line that changes; a conversion that
// changes nothing writes nothing. If another program wrote to the file
// since it was read, it is read again, a few times at most. Signals
// that would end the process are held until the file holds either its
// whole new content or its old one.
Failure rewrite(LockedFile& file, Direction direction);
