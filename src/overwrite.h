// One overwrite of the locked file, in place: the new content goes over
// the old from the first byte that changes, and when the session ends
// the file holds either all of the new content, checked byte for byte,
// or the old content again. Unless it committed, the session rolls back
// when it ends.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "checksum.h"
#include "failure.h"
#include "locked_file.h"

class Overwrite {
 public:
  // Over file, whose first `from` bytes are the new content's too and
  // stay where they are.
  Overwrite(LockedFile& file, size_t from) : file_(file), from_(from), at_(from), written_(from) {}
  ~Overwrite();  // rolls back unless committed
  Overwrite(const Overwrite&) = delete;
  Overwrite& operator=(const Overwrite&) = delete;

  // What must hold before the first byte is written: a descriptor to
  // spare for the close check, and set-user-ID and set-group-ID bits
  // that velm can put back after its writes clear them. openForWriting
  // when not; then nothing is written.
  Failure begin();

  // Writes bytes after those written so far, between two checks of the
  // file's length. A length that these writes do not explain means
  // another program wrote to the file: the writes go on, and commit()
  // reports it. False when a write failed or a check could not be made:
  // roll back.
  bool write(std::string_view bytes);

  // Cuts the file where the new content ends, puts the set-id bits back
  // and reads the file back: none when it holds exactly the new content.
  // changed when another program wrote to it meanwhile: the file is
  // left as it is, not cut where bytes may be the other program's.
  // Otherwise, what rollBack() says.
  Failure commit();

  // Puts back the original bytes and length and the mode: write, or
  // restore when the file is not the original after all.
  Failure rollBack();

 private:
  Look length() const;
  bool lengthAsWritten();
  bool writeAt(size_t at, std::string_view bytes);
  bool closeCheck();
  bool restoreMode();
  bool addToSums(std::string_view bytes);
  bool endBlock();
  Look holdsNewContent();
  Look lookAtBlocks(size_t first, size_t step) const;
  bool isOriginal(bool bytesBack) const;

  LockedFile& file_;
  size_t from_;
  size_t at_;                // where the next new byte goes
  size_t written_;           // one past the furthest byte written
  bool resized_ = false;     // the length may not be the original's
  bool changed_ = false;     // a check found a length these writes do not explain
  bool modeAtRisk_ = false;  // set-id bits that the writes may clear
  bool open_ = false;        // begun, and neither committed nor rolled back
  int closeCheck_ = -1;
  // Checksums of the new content from from_ on, one for each block of
  // it, so that the blocks can be read back side by side.
  std::vector<uint64_t> sums_;
  Checksum block_;      // of the block being written
  size_t inBlock_ = 0;  // bytes written to it
};
