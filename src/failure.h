// What went wrong with the file, as the rewrite reports it; main turns
// it into the message.
#pragma once

enum class Failure {
  none,
  openForReading,  // missing, unreadable, or not a regular file on a real file system
  read,            // a read error, or no memory for the file
  openForWriting,  // read, but not writable, the lock could not be had, or set-id bits would be lost
  write,           // the rewrite failed, or a check of it could not be made, and the original is back
  restore,         // the rewrite failed, and the file is not the original either
  changed,         // another program changed the file while velm had it
};
