// One overwrite of the locked file, in place: the new content goes over
// the old from the first byte that changes, and when the session ends
// the file holds either all of the new content, proven by its read-back,
// or the old content again. Unless it committed, the session rolls back
// when it ends.
//
// Between any two changes velm makes to the file (writes, the cut, the
// mode) it looks at the file's length, so that another program's write
// cannot hide under velm's next one; before the first write, at the
// file as it was read. After its last write or cut velm looks once
// more, and again once the file is read back: the size and times must
// be the same in both looks.
//
// On a map with set-user-ID or set-group-ID bits, which a write makes
// the system drop unless the writer may keep them, the looks take in
// the mode too, and one more comes right after the first write: the
// bits gone then are those velm's own writes dropped. Any later look
// must find the mode as that left it; otherwise another program changed
// it (a chmod, or a write by a user whose writes drop the bits). Only
// once the file is proven to hold the new content, and nothing else
// changed it, does velm set back the bits its writes dropped, and looks
// again after.
//
// In this order: begin(), write() as often as needed, then commit() or
// rollBack(), once.
#pragma once

#include <cstddef>
#include <string_view>

#include <sys/stat.h>

#include "failure.h"
#include "locked_file.h"
#include "read_back.h"

class Overwrite {
 public:
  // Over file, whose first `from` bytes are the new content's too and
  // stay where they are.
  Overwrite(LockedFile& file, size_t from) : file_(file), from_(from), at_(from), written_(from) {}
  ~Overwrite();  // rolls back unless committed
  Overwrite(const Overwrite&) = delete;
  Overwrite& operator=(const Overwrite&) = delete;

  // What must hold before the first byte is written: set-user-ID and
  // set-group-ID bits that velm can put back after its writes clear
  // them. openForWriting when not; then nothing is written.
  Failure begin();

  // Where the next byte written goes.
  size_t position() const { return at_; }

  // Writes bytes after those written so far. A length that velm's own
  // writes do not explain means another program wrote to the file: the
  // writes go on, and commit() reports it. False when a write failed or
  // a look could not be made: roll back; or when the file changed before
  // the first write (changedBeforeWriting()).
  bool write(std::string_view bytes);

  // After write() said false, true when nothing was written because
  // another program had changed the file since it was read: the session
  // is over, and the file is to be read again.
  bool changedBeforeWriting() const { return changedBeforeWriting_; }

  // Cuts the file where the new content ends, reads it back against
  // proof and puts the set-id bits back: none when it holds exactly the
  // new content. changed when another program wrote to it meanwhile, or
  // changed the mode of a map with set-id bits: the file is left as it
  // is, not cut where bytes may be the other program's, and its mode as
  // the other program and velm's writes left it. Otherwise, what
  // rollBack() says.
  Failure commit(const ReadBack& proof);

  // Puts back the original bytes and length, and the set-id bits that
  // velm's writes dropped unless another program changed the mode: write,
  // or restore when the file is not the original after all, or changed
  // when it is but with the other program's mode.
  Failure rollBack();

 private:
  bool lookBeforeChange();
  bool writeAt(size_t at, std::string_view bytes);
  bool modeAsLeft(const struct stat& now);
  mode_t modeAsRead() const { return file_.asRead().st_mode & 07777; }
  Failure leaveChanged();
  Failure over(Failure f) {
    open_ = false;
    return f;
  }

  LockedFile& file_;
  size_t from_;
  size_t at_;                // where the next new byte goes
  size_t written_;           // one past the furthest byte written
  bool resized_ = false;     // the length may not be the original's
  bool changed_ = false;     // a look found a length or mode these writes do not explain
  bool modeAtRisk_ = false;  // set-id bits that the writes may clear
  bool changing_ = false;    // a write or the cut was begun
  bool modeSeen_ = false;    // modeLeft_ is known
  mode_t modeLeft_ = 0;      // the mode as velm's own writes left it
  bool modeBack_ = false;    // the bits they dropped were set back
  bool begun_ = false;
  bool open_ = false;        // begun, and neither committed nor rolled back
  bool changedBeforeWriting_ = false;
};
