#include "conversion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "debug_check.h"
#include "line_scan.h"
#include "map_rules.h"

// The pass, in plain words; tests/line_by_line.h does exactly this, a
// line at a time, and the tests hold the pass to it:
//
//   for each line of the input:
//     copy:   the line as it is
//     toInfo: "i", the line without its trailing CR and LF bytes and
//             with its TABs expanded, then infoFields, and an LF
//             unless the line ended the file without one
//     toText: the line from its second byte up to its first TAB, and LF
//     refill: "i", the line from its second byte up to its first TAB,
//             then infoFields, and an LF unless the line ended the file
//             without one
//
// with the rule from ruleOf (line_rules.h); the end of the menu
// (map_rules.h) is copied. The rest is speed, and the freedom to stop
// anywhere when the window is full:
//  1. The lines and their TABs are found 64 bytes at a time
//     (line_scan.h), not searched for byte by byte.
//  2. A line that ends before the room kept at the end of the window
//     (windowRoom), and has no TABs to expand, goes out in one go
//     (putLine), by 32 and 16 bytes at a time when the input has room
//     after it (putQuick): most lines are short, and a call of memcpy
//     costs more than copying them.
//  3. Any other line goes through the general writer, which may stop
//     at any byte and go on in the next window (CutLine, emit), and
//     searches for each TAB once, however many windows the line takes.
//  4. A long stretch of a line that goes out as it is skips the window
//     altogether (takeVerbatim).
//  5. The direction is a template parameter, so that each direction's
//     loop keeps its state in registers; and the end of a slice is
//     checked for only when the pass has one.
//  6. Before the line loop, and again after each line it leaves to it,
//     the bulk path (bulkLines) takes the lines of up to 128 bytes whose
//     rule needs no more than their first byte, their TAB count and
//     their port: each found from two masks with no branch per TAB, and
//     written with copies of a fixed size and no branch on its rule:
//     in a gophermap, text and menu lines follow each other in no order
//     a processor could predict a branch on.

namespace {

// The display text of an info line that turns back into text: up to its
// first TAB, without the item type.
std::string_view displayTextOf(const Line& ln) { return ln.bytes.substr(1, ln.firstTab - 1); }

// The display text of an empty info line written again: its spaces up
// to its first TAB, which the build direction does not note.
std::string_view spacesOf(const Line& ln) {
  size_t n = 1;
  while (ln.bytes[n] == ' ')
    ++n;
  return ln.bytes.substr(1, n - 1);
}

char* put(char* o, std::string_view s) {
  if (!s.empty())  // an empty view may hold a null pointer
    std::memcpy(o, s.data(), s.size());
  return o + s.size();
}

// Writes as much of s as fits before end and drops it from s.
char* putSome(char* o, char* end, std::string_view& s) {
  size_t k = std::min<size_t>(s.size(), end - o);
  o = put(o, s.substr(0, k));
  s.remove_prefix(k);
  return o;
}

// Whether the map lists its folder, as the line rules ask it: one type
// for every loop, so that the rules' rare branch is compiled once.
struct Listed {
  const ListingSearch* search;
  bool operator()() const { return search->found(); }
};

}  // namespace

// The steps of a pass that reach into its state, beside the calls of
// conversion.h. Defined inline so that, like this file's own helpers,
// none needs a copy of its own beside the calls that are inlined.
struct Pass::Steps {
  static CutLine cutFor(Rule rule, const Line& ln);
  static void advance(CutLine& cut, size_t k);
  static char* emit(CutLine& cut, char* o, char* end);
  template <Direction direction, bool sliceEnds>
  static bool bulkLines(Pass& pass, char*& o, char* end);
  template <Direction direction, bool sliceEnds>
  static char* lineLoop(Pass& pass, char* o, char* end, size_t most);
  template <Direction direction, bool sliceEnds>
  static char* fillWithLines(Pass& pass, char* o, char* end);
  template <bool sliceEnds>
  static char* fillWithLines(Pass& pass, char* o, char* end);
  static bool beginTail(Pass& pass);
  static Pass linesIn(const Pass& whole, size_t begin, size_t hi);
};

inline VELM_INLINE Pass::CutLine Pass::Steps::cutFor(Rule rule, const Line& ln) {
  CutLine cut;
  switch (rule) {
    case Rule::copy:
      cut.rest = ln.bytes;
      break;
    case Rule::toInfo:
      cut.head = "i";
      cut.rest = lineText(ln.bytes, !ln.unterminated);
      cut.tail = ln.unterminated ? infoFields : infoFieldsAndLF;
      cut.expand = ln.tabs != 0;
      if (cut.expand)
        cut.toTab = cut.rest.find('\t');
      break;
    case Rule::toText:
      cut.rest = displayTextOf(ln);
      cut.tail = "\n";
      break;
    case Rule::refill:
      cut.head = "i";
      cut.rest = spacesOf(ln);
      cut.tail = ln.unterminated ? infoFields : infoFieldsAndLF;
      break;
  }
  return cut;
}

// Drops the first k bytes of a cut line's rest, which hold no TAB, once
// they are out. Columns matter only to the width of a TAB still to come.
inline void Pass::Steps::advance(CutLine& cut, size_t k) {
  if (cut.toTab != std::string_view::npos) {
    cut.column += columnsOf(cut.rest.substr(0, k));
    cut.toTab -= k;
  }
  cut.rest.remove_prefix(k);
}

// Writes what fits of a cut line and keeps the rest in it. Each TAB is
// searched for once, whatever the number of windows the line takes.
inline char* Pass::Steps::emit(CutLine& cut, char* o, char* end) {
  o = putSome(o, end, cut.head);
  while (o != end && (cut.spaces != 0 || !cut.rest.empty())) {
    if (cut.spaces != 0) {
      size_t k = std::min<size_t>(cut.spaces, end - o);
      std::memset(o, ' ', k);
      o += k;
      cut.spaces -= k;
      continue;
    }
    if (cut.toTab == 0) {
      cut.spaces = tabWidth - cut.column % tabWidth;
      cut.column = 0;
      cut.rest.remove_prefix(1);
      cut.toTab = cut.rest.find('\t');
      continue;
    }
    size_t k = std::min<size_t>(std::min(cut.toTab, cut.rest.size()), end - o);
    o = put(o, cut.rest.substr(0, k));
    advance(cut, k);
  }
  if (cut.spaces == 0 && cut.rest.empty())
    o = putSome(o, end, cut.tail);
  return o;
}

namespace {

// Copies s to o 32 bytes and then 16 at a time, reading and writing up
// to quickRoom - 1 bytes past the ends, which must be the input's and
// the window's.
char* putQuick(char* o, std::string_view s, [[maybe_unused]] const char* inEnd,
               [[maybe_unused]] const char* windowEnd) {
  VELM_CHECK(s.data() + s.size() + quickRoom - 1 <= inEnd && o + s.size() + quickRoom - 1 <= windowEnd);
  std::memcpy(o, s.data(), quickRoom);
  for (size_t i = quickRoom; i < s.size(); i += 16)
    std::memcpy(o + i, s.data() + i, 16);
  return o + s.size();
}

// The room kept at the end of a window: a line goes out in one go
// (putLine) only when the window holds it and this many bytes more, for
// what an info line adds and for a quick copy's spill. Any other line
// goes through the general writer.
constexpr size_t windowRoom = 1 + std::max(quickRoom, infoFieldsAndLF.size());

// Writes a line that ends before the window's room, unless it has TABs
// to expand or is an empty info line to write again, which is rare and
// kept out of this loop; quick when the input has room after it.
inline char* putLine(char* o, Rule rule, const Line& ln, const char* windowEnd) {
  VELM_CHECK(o + ln.bytes.size() + windowRoom <= windowEnd && (rule != Rule::toInfo || ln.tabs == 0) &&
             rule != Rule::refill);
  const char* inEnd = ln.bytes.data() + ln.bytes.size() + (ln.roomAfter ? quickRoom : 0);
  // Inlined by force: compilers may call it out of line, which costs
  // more than the copy of a short line.
  auto copy = [&](char* to, std::string_view s) VELM_INLINE {
    return ln.roomAfter ? putQuick(to, s, inEnd, windowEnd) : put(to, s);
  };
  switch (rule) {
    case Rule::copy:
      return copy(o, ln.bytes);
    case Rule::toText:
      o = copy(o, displayTextOf(ln));
      *o = '\n';
      return o + 1;
    case Rule::toInfo:
      break;
    case Rule::refill:  // never here
      break;
  }
  *o++ = 'i';
  o = copy(o, lineText(ln.bytes, !ln.unterminated));
  // The fields and the LF are one fixed-size copy; a last line without
  // LF then steps back over the LF.
  std::memcpy(o, infoFieldsAndLF.data(), infoFieldsAndLF.size());
  return o + (ln.unterminated ? infoFields.size() : infoFieldsAndLF.size());
}

#if defined(__SSE2__)
// The bulk path: lines of up to 128 bytes whose rule is plain, each
// classified from its masks of LFs and TABs with no branch per TAB and
// written with fixed-size copies and no branch on its rule. Anything
// else, and the last bytes of the input, the slice and the window, are
// the line loop's below.
// The longest line it takes, with its LF; the input it may read from
// a line's start (two masks, a copy of the line rounded up to 16 bytes,
// eight bytes of a port); the window it may write from where the line
// goes (the "i", the copy, the fields).
constexpr size_t bulkLine = 128;
constexpr size_t bulkInputRoom = 192;
constexpr size_t bulkWindowRoom = 256;
static_assert(bulkLine == 2 * 64 && bulkInputRoom >= bulkLine + 16 + 8 &&
              bulkWindowRoom >= 1 + bulkLine + 16 + infoFieldsAndLF.size());

struct Masks {
  uint64_t lf, tab;
};

inline VELM_INLINE Masks masksOf(const char* p) {
  const __m128i lf = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t');
  uint64_t l = 0, t = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    l |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf)))) << (16 * i);
    t |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, tab)))) << (16 * i);
  }
  return {l, t};
}

// Whether the k bytes at p are 1 to 8 digits: a port, as isPort has it,
// with no spaces; may read 8 bytes.
inline VELM_INLINE bool digitsOnly(const char* p, size_t k) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  uint64_t keep = k - 1 < 8 ? ~uint64_t{0} >> (64 - 8 * (k - 1 < 8 ? k : 1)) : 0;
  const uint64_t zeros = 0x3030303030303030, highs = 0xF0F0F0F0F0F0F0F0, lows = 0x0F0F0F0F0F0F0F0F;
  v = (v & keep) | (zeros & ~keep);
  return keep != 0 && (v & highs) == zeros && (((v & lows) + 0x0606060606060606) & highs) == 0;
}

// The lowest three set bits of a 128-bit mask (lo, hi): the offset of
// the first and of the third, 128 when there is none, and whether there
// are exactly three, none at all, or three or more.
struct Tabs {
  size_t first, third;
  bool none, three, atLeastThree;
};

inline VELM_INLINE Tabs tabsOf(uint64_t lo, uint64_t hi) {
  auto lowest = [](uint64_t l, uint64_t h) VELM_INLINE {
    return l != 0 ? static_cast<size_t>(std::countr_zero(l)) : 64 + static_cast<size_t>(std::countr_zero(h));
  };
  auto drop = [](uint64_t& l, uint64_t& h) VELM_INLINE {
    if (l != 0)
      l &= l - 1;
    else
      h &= h - 1;
  };
  Tabs t;
  t.none = (lo | hi) == 0;
  t.first = lowest(lo, hi);
  drop(lo, hi);
  drop(lo, hi);
  t.atLeastThree = (lo | hi) != 0;
  t.third = lowest(lo, hi);
  drop(lo, hi);
  t.three = t.atLeastThree && (lo | hi) == 0;
  return t;
}

// Copies n bytes, n <= bulkLine, 64 at least, from p to o.
inline VELM_INLINE void copyBulk(char* o, const char* p, size_t n) {
  std::memcpy(o, p, 64);
  for (size_t i = 64; i < n; i += 16)
    std::memcpy(o + i, p + i, 16);
}
#endif

}  // namespace

#if defined(__SSE2__)
// The lines of the pass the bulk path takes, from its start: writes them
// at o and drops them from the pass. True when it stopped at a line it
// does not take, false at the end of its room in the input, the slice
// or the window.
template <Direction direction, bool sliceEnds>
inline bool Pass::Steps::bulkLines(Pass& pass, char*& o, char* const end) {
  const char* const first = pass.in_.data();
  const char* const inEnd = first + pass.in_.size();
  const char* const sliceEnd = first + std::min(pass.sliceLeft_, pass.in_.size());
  const char* s = first;
  bool odd = false;
  while (inEnd - s >= static_cast<ptrdiff_t>(bulkInputRoom) && end - o >= static_cast<ptrdiff_t>(bulkWindowRoom)) {
    Masks a = masksOf(s);
    size_t e;
    Tabs t;
    if (a.lf != 0) {
      e = static_cast<size_t>(std::countr_zero(a.lf));
      t = tabsOf(a.tab & ((uint64_t{1} << e) - 1), 0);
    } else {
      Masks b = masksOf(s + 64);
      if (b.lf == 0) {
        odd = true;
        break;
      }
      e = 64 + static_cast<size_t>(std::countr_zero(b.lf));
      t = tabsOf(a.tab, b.tab & ((uint64_t{1} << (e - 64)) - 1));
    }
    size_t len = e + 1;  // with its LF
    if (sliceEnds && s + len >= sliceEnd)
      break;
    unsigned char head = static_cast<unsigned char>(s[0]);
    if constexpr (direction == Direction::toInfo) {
      bool cr = s[e - (e != 0)] == '\r';
      bool text = t.none && !directiveTable[head] && !cr;
      bool menu = t.three && head != '\t' && head != 'i' && digitsOnly(s + t.third + 1, e - t.third - 1);
      if (!(text || menu)) {
        odd = true;
        break;
      }
      *o = 'i';
      o += text;
      copyBulk(o, s, len);
      o += len - text;
      std::memcpy(o, infoFieldsAndLF.data(), infoFieldsAndLF.size());
      o += text ? infoFieldsAndLF.size() : 0;
    } else {
      bool info = head == 'i' && t.atLeastThree;
      if (info && !(t.three && digitsOnly(s + t.third + 1, e - t.third - 1))) {
        odd = true;
        break;
      }
      size_t n = info ? t.first - 1 : len;
      copyBulk(o, s + info, n);
      o[n] = '\n';
      o += n + info;
    }
    s += len;
  }
  size_t taken = s - first;
  pass.in_.remove_prefix(taken);
  pass.sliceLeft_ -= std::min(pass.sliceLeft_, taken);
  return odd;
}
#endif

// The lines of the pass from o on, the direction fixed at compile time
// so that each direction's loop keeps its state in registers, and the
// check for the end of a slice made only when the pass has one. At most
// `most` lines.
template <Direction direction, bool sliceEnds>
inline char* Pass::Steps::lineLoop(Pass& pass, char* o, char* const end, size_t most) {
  const char* const first = pass.in_.data();
  const Listed listed{pass.listing_};
  const char* const sliceEnd = first + std::min(pass.sliceLeft_, pass.in_.size());
  // Where the window's room begins, or o when less is left.
  char* const roomFrom = end - std::min<size_t>(end - o, windowRoom);
  size_t resume = pass.in_.size();  // where the next call goes on
  eachLine<direction>(pass.in_, [&](const Line& ln) VELM_INLINE {
    const char* lineEnd = ln.bytes.data() + ln.bytes.size();
    Rule rule = ln.rule(direction, listed);
    // In one go when it ends before the window's room; TABs to expand
    // and empty info lines through the general writer.
    if (o + ln.bytes.size() <= roomFrom && (rule == Rule::toInfo ? ln.tabs == 0 : rule != Rule::refill)) {
      o = putLine(o, rule, ln, end);
    } else {
      pass.cut_ = cutFor(rule, ln);
      o = emit(pass.cut_, o, end);
      if (!pass.cut_.done()) {
        resume = lineEnd - first;
        return false;
      }
    }
    // The line after the one that reaches the slice's end belongs to
    // the next slice, and may be long to scan.
    if ((!sliceEnds || lineEnd < sliceEnd) && --most != 0)
      return true;
    resume = lineEnd - first;
    return false;
  });
  pass.in_.remove_prefix(resume);
  pass.sliceLeft_ -= std::min(pass.sliceLeft_, resume);
  return o;
}

template <Direction direction, bool sliceEnds>
inline char* Pass::Steps::fillWithLines(Pass& pass, char* o, char* const end) {
#if defined(__SSE2__)
  for (;;) {
    const char* from = pass.in_.data();
    bool odd = bulkLines<direction, sliceEnds>(pass, o, end);
    // A line the bulk path does not take goes through the line loop, and
    // the bulk path goes on after it; after a few more where it took
    // none, as in a map of lines with TABs to expand.
    o = lineLoop<direction, sliceEnds>(pass, o, end, !odd ? SIZE_MAX : pass.in_.data() == from ? 16 : 1);
    if (!odd || !pass.cut_.done() || pass.in_.empty() || pass.sliceLeft_ == 0)
      return o;
  }
#else
  return lineLoop<direction, sliceEnds>(pass, o, end, SIZE_MAX);
#endif
}

template <bool sliceEnds>
inline char* Pass::Steps::fillWithLines(Pass& pass, char* o, char* const end) {
  return pass.direction_ == Direction::toInfo ? fillWithLines<Direction::toInfo, sliceEnds>(pass, o, end)
                                              : fillWithLines<Direction::toText, sliceEnds>(pass, o, end);
}

// Once the lines of in are out, the end of the menu follows as it is,
// as the rest of a line to copy; false when it is not its turn.
inline bool Pass::Steps::beginTail(Pass& pass) {
  if (!pass.cut_.done() || !(pass.in_.empty() || pass.sliceLeft_ == 0) || pass.tail_.empty())
    return false;
  pass.cut_ = CutLine{};
  pass.cut_.rest = pass.tail_;
  pass.tail_ = {};
  return true;
}

// The lines of the input of whole that begin in [begin, hi), where begin
// is a line's start or hi.
inline Pass Pass::Steps::linesIn(const Pass& whole, size_t begin, size_t hi) {
  VELM_CHECK(whole.in_.data() == whole.fileStart_ && whole.cut_.done() && begin <= hi);
  std::string_view all(whole.fileStart_, whole.in_.size() + whole.tail_.size());
  size_t tailFrom = whole.in_.size();
  size_t from = std::min(begin, tailFrom);
  Pass pass;
  pass.in_ = all.substr(from, tailFrom - from);
  pass.sliceLeft_ = hi - begin;
  pass.direction_ = whole.direction_;
  pass.fileStart_ = whole.fileStart_;
  pass.listing_ = whole.listing_;
  // The lines of the end of the menu that begin before hi end with the
  // one that holds byte hi - 1.
  from = std::max(begin, tailFrom);
  if (from < hi) {
    size_t to = all.size();
    if (hi < all.size()) {
      const void* lf = std::memchr(all.data() + hi - 1, '\n', all.size() - (hi - 1));
      if (lf != nullptr)
        to = static_cast<const char*>(lf) - all.data() + 1;
    }
    pass.tail_ = all.substr(from, to - from);
  }
  return pass;
}

namespace {

// Where the first of lines that a rule would change begins, or none.
template <Direction direction>
size_t firstChange(std::string_view lines, size_t none, const ListingSearch& listing) {
  size_t at = none;
  eachLine<direction>(lines, [&](const Line& ln) {
    if (ln.rule(direction, Listed{&listing}) == Rule::copy)
      return true;
    at = ln.bytes.data() - lines.data();
    return false;
  });
  return at;
}

}  // namespace

size_t fillWindow(Pass& pass, char* out, size_t room) {
  using Steps = Pass::Steps;
  char* o = out;
  char* const end = out + room;
  if (!pass.cut_.done()) {
    o = Steps::emit(pass.cut_, o, end);
    if (!pass.cut_.done())
      return room;
  }
  if (pass.sliceLeft_ >= pass.in_.size())
    o = Steps::fillWithLines<false>(pass, o, end);
  else if (pass.sliceLeft_ != 0)
    o = Steps::fillWithLines<true>(pass, o, end);
  if (Steps::beginTail(pass))
    o = Steps::emit(pass.cut_, o, end);
  return o - out;
}

std::string_view takeVerbatim(Pass& pass, size_t atLeast) {
  Pass::Steps::beginTail(pass);
  Pass::CutLine& cut = pass.cut_;
  if (!cut.head.empty() || cut.spaces != 0)
    return {};
  size_t n = cut.expand ? std::min(cut.toTab, cut.rest.size()) : cut.rest.size();
  if (n < atLeast || n == 0)
    return {};
  std::string_view verbatim = cut.rest.substr(0, n);
  Pass::Steps::advance(cut, n);
  return verbatim;
}

Pass wholePass(std::string_view in, Direction direction, const ListingSearch& listing) {
  size_t lines = direction == Direction::toInfo ? menuEnd(in) : in.size();
  Pass pass;
  pass.in_ = in.substr(0, lines);
  pass.direction_ = direction;
  pass.tail_ = in.substr(lines);
  pass.fileStart_ = in.data();
  pass.listing_ = &listing;
  return pass;
}

Pass slicePass(const Pass& whole, size_t k, size_t sliceSize) {
  std::string_view in(whole.fileStart_, whole.in_.size() + whole.tail_.size());
  size_t lo = k * sliceSize;
  size_t hi = std::min(lo + sliceSize, in.size());
  size_t begin = hi;  // where the slice's first line begins; hi when none does
  if (k == 0) {
    begin = 0;
  } else if (lo < hi) {
    // The slice's first line is the one after the first LF from lo - 1 on.
    const void* lf = std::memchr(in.data() + lo - 1, '\n', hi - lo);
    if (lf != nullptr)
      begin = static_cast<const char*>(lf) - in.data() + 1;
  }
  begin = std::min(begin, in.size());
  return Pass::Steps::linesIn(whole, begin, hi);
}

Pass passFrom(const Pass& whole, size_t from) {
  return Pass::Steps::linesIn(whole, from, whole.in_.size() + whole.tail_.size());
}

size_t firstChange(std::string_view in, Direction direction, const ListingSearch& listing) {
  return firstChange(wholePass(in, direction, listing));
}

size_t firstChange(const Pass& whole) {
  VELM_CHECK(whole.in_.data() == whole.fileStart_ && whole.cut_.done());
  // The end of the menu is copied: the search ends before it.
  size_t none = whole.in_.size() + whole.tail_.size();
  return whole.direction_ == Direction::toInfo
             ? firstChange<Direction::toInfo>(whole.in_, none, *whole.listing_)
             : firstChange<Direction::toText>(whole.in_, none, *whole.listing_);
}
