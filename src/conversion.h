// The conversion pass: gophermap bytes in, converted bytes out, through
// an output window of any size, each line as its rule says (line_rules.h)
// and the end of the menu copied (map_rules.h); whole, from a line on,
// or in slices that convert apart. No files, no threads, no messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "line_rules.h"

class ListingSearch;  // map_rules.h

// A conversion under way: what is left of the lines of its input that
// begin within its slice, then of its part of the end of the menu
// (map_rules.h), copied as it is. Passes come from wholePass, slicePass
// and passFrom and run through fillWindow and takeVerbatim; a copy is a
// pass of its own over the same input, which must outlive it.
class Pass {
 public:
  // Whether every byte of the pass is out.
  bool done() const { return cut_.done() && (in_.empty() || sliceLeft_ == 0) && tail_.empty(); }

 private:
  // What is left of a line that did not fit in the window: its bytes go
  // out in the order head, rest, tail.
  struct CutLine {
    std::string_view head;                  // "i" of an info line
    std::string_view rest;                  // bytes from the input, TABs expanded when expand is set
    std::string_view tail;                  // what follows them: LF or the info line's fields
    size_t toTab = std::string_view::npos;  // where rest's next TAB is, when expand is set
    unsigned column = 0;                    // display column of rest's first byte, modulo tabWidth
    unsigned spaces = 0;                    // spaces still owed for a TAB
    bool expand = false;

    bool done() const { return head.empty() && rest.empty() && tail.empty() && spaces == 0; }
  };
  struct Steps;  // the pass's own steps (conversion.cpp)

  friend Pass wholePass(std::string_view in, Direction direction, const ListingSearch& listing);
  friend size_t fillWindow(Pass& pass, char* out, size_t room);
  friend std::string_view takeVerbatim(Pass& pass, size_t atLeast);
  friend Pass slicePass(const Pass& whole, size_t k, size_t sliceSize);
  friend Pass passFrom(const Pass& whole, size_t from);
  friend size_t firstChange(const Pass& whole);

  Pass() = default;

  // The lines of in_ that begin within its first sliceLeft_ bytes are
  // the pass's. in_ runs from the next line to the end of the input, or
  // to the end of the menu, so the line a pass ends with may reach past
  // the slice; a line without LF at the end of in_ ends the file.
  std::string_view in_;
  size_t sliceLeft_ = std::string_view::npos;
  Direction direction_ = Direction::toInfo;
  CutLine cut_;
  std::string_view tail_;                   // the pass's part of the end of the menu
  const char* fileStart_ = nullptr;         // the input's first byte, which begins its first line
  const ListingSearch* listing_ = nullptr;  // of the whole input
};

// The pass over the whole of in, which listing searches.
Pass wholePass(std::string_view in, Direction direction, const ListingSearch& listing);

// Writes as much of the pass as fits into out[0, room) and returns the
// number of bytes written: room, unless the pass is done.
size_t fillWindow(Pass& pass, char* out, size_t room);

// When the pass is in the middle of a line whose next atLeast bytes or
// more go out exactly as they are in the input, takes those bytes from
// the pass and returns them, so that they can be written from the input
// itself rather than copied through a window; otherwise returns nothing
// and leaves the pass as it is. They come next in the output.
std::string_view takeVerbatim(Pass& pass, size_t atLeast);

// Slice number k of the input of whole, a pass as wholePass made it, for
// converting slices apart: the lines that begin in
// [k * sliceSize, (k + 1) * sliceSize). Written one after another, all
// the slices give the conversion of the input.
Pass slicePass(const Pass& whole, size_t k, size_t sliceSize);

// The lines of the input of whole, a pass as wholePass made it, from
// offset `from`, a line's start, on.
Pass passFrom(const Pass& whole, size_t from);

// Where the first line that a rule would change begins, or in.size()
// when converting in gives in back. Every line before it is copied, so
// the converted text begins with exactly the same firstChange(in) bytes
// as in: a rewrite may leave them where they are, and converting the
// lines from firstChange(in) on (passFrom) gives the rest of the
// converted text. listing searches in.
size_t firstChange(std::string_view in, Direction direction, const ListingSearch& listing);

// firstChange of the input of whole, a pass as wholePass made it, in its
// direction.
size_t firstChange(const Pass& whole);

// The longest the converted text of n input bytes can be, SIZE_MAX at
// most: a line of k bytes becomes at most "i", its bytes but the LF
// each a TAB of tabWidth spaces, and the fields with an LF, which is
// less than k * (tabWidth + infoGrowth); no rule makes more of it.
constexpr size_t mostOutput(size_t n) {
  constexpr size_t perByte = tabWidth + infoGrowth;
  return n > SIZE_MAX / perByte ? SIZE_MAX : n * perByte;
}
