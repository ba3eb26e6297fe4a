// What went wrong with the file, as the rewrite reports it; main turns
// it into the message.
#pragma once

enum class Failure {
  none,
  openForReading,  // missing, unreadable, or not a regular file on a real file system
  read,            // a read error, or no memory for the file
  openForWriting,  // read, but not writable, or the lock could not be had
  write,           // the rewrite failed and the original is back
  restore,         // the rewrite failed and so did putting the original back
  changed,         // another program changed the file while velm had it
};
