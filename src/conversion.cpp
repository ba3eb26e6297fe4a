#include "conversion.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "byte_mask.h"

// The pass's per-line work runs once a line: it must be inlined into
// the scan that finds the lines, which compilers do not always see.
#if defined(__GNUC__)
#define VELM_INLINE __attribute__((always_inline))
#else
#define VELM_INLINE
#endif

namespace {

// How far a quick copy may read past its bytes and write past its end.
constexpr size_t quickSlack = 32;

struct Line {
  std::string_view bytes;  // never empty
  unsigned tabs;           // exact up to menuTabs, at least menuTabs beyond
  size_t firstTab;         // offset of the first TAB, when tabs > 0 and it was asked for
  bool last;               // ends the input without an LF
  bool slackAfter;         // quickSlack bytes of the input follow it
};

// Calls f for each line of in, in order, until f returns false; with
// findFirstTab, each line says where its first TAB is. One pass, 64
// bytes at a time: the bit mask of LFs and TABs gives every line end and
// the TABs of every line without a search per line.
template <bool findFirstTab, typename F>
inline VELM_INLINE void eachLine(std::string_view in, F&& f) {
  const char* base = in.data();
  size_t n = in.size();
  size_t start = 0;     // where the current line begins
  unsigned tabs = 0;    // its TABs so far
  size_t firstTab = 0;  // and where the first of them is
  // Hands f the lines that end among the 64 bytes at `block`, whose
  // LFs and TABs are the bits of special; false once f asks to stop.
  // TABs are counted here only while a line has fewer than menuTabs at
  // the start of a block, so the count cannot wrap whatever the line.
  auto linesOf = [&](uint64_t special, const char* bytes, size_t block, bool slackAfter) VELM_INLINE {
    for (; special != 0; special &= special - 1) {
      size_t i = static_cast<unsigned>(std::countr_zero(special));
      if (bytes[i] == '\t') {
        if (findFirstTab && tabs == 0)
          firstTab = block + i - start;
        ++tabs;
        continue;
      }
      size_t end = block + i + 1;
      if (!f(Line{{base + start, end - start}, tabs, firstTab, false, slackAfter}))
        return false;
      start = end;
      tabs = 0;
    }
    return true;
  };
  // One block of 64 bytes at block, or the long line that starts in it;
  // false once f asks to stop or has had the last line.
  size_t block = 0;
  auto step = [&](bool slackAfter) VELM_INLINE {
    uint64_t special = tabs < menuTabs ? specialMask(base + block) : 0;
    if (special != 0) {
      if (!linesOf(special, base + block, block, slackAfter))
        return false;
      block += 64;
      return true;
    }
    // A long line, or one whose TABs no longer matter: memchr finds its
    // end, then its first few TABs, faster than the masks would; a piece
    // at a time, so that the second search reads from the cache.
    const char* nl = nullptr;
    size_t end = n;
    for (size_t at = block + (tabs < menuTabs ? 64 : 0); at < n && nl == nullptr;) {
      size_t piece = std::min(n, at + (size_t{32} << 10));
      nl = static_cast<const char*>(std::memchr(base + at, '\n', piece - at));
      size_t upTo = nl != nullptr ? nl - base : piece;
      for (; tabs < menuTabs; ++tabs, ++at) {
        auto t = static_cast<const char*>(std::memchr(base + at, '\t', upTo - at));
        if (t == nullptr)
          break;
        at = t - base;
        if (tabs == 0)
          firstTab = at - start;
      }
      at = piece;
      if (nl != nullptr)
        end = nl - base + 1;
    }
    if (!f(Line{{base + start, end - start}, tabs, firstTab, nl == nullptr, n - end >= quickSlack}) ||
        nl == nullptr)
      return false;
    start = block = end;
    tabs = 0;
    return true;
  };
  // Lines that end in a block this far from the end have slack after
  // them, and the check for it drops out of the loop.
  while (n - block >= 64 + quickSlack)
    if (!step(true))
      return;
  while (n - block >= 64)
    if (!step(false))
      return;
  if (block < n) {
    // The last, short block: the mask of the input's last 64 bytes,
    // shifted to start at the block, or of a copy padded with NULs.
    size_t k = n - block;
    char tail[64] = {};
    const char* bytes = base + block;
    uint64_t special;
    if (n >= 64) {
      special = specialMask(base + n - 64) >> (64 - k);
    } else {
      bytes = static_cast<const char*>(std::memcpy(tail, bytes, k));
      special = specialMask(tail);
    }
    if (!linesOf(special, bytes, block, false))
      return;
  }
  if (start < n)
    f(Line{{base + start, n - start}, tabs, firstTab, true, false});
}

// The display text of a comment line: trailing CR and LF bytes go. An
// LF can only be a line's last byte.
std::string_view textOf(const Line& ln) {
  size_t n = ln.bytes.size() - !ln.last;
  while (n > 0 && ln.bytes[n - 1] == '\r')
    --n;
  return {ln.bytes.data(), n};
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

unsigned columnsOf(std::string_view s) {
  unsigned n = 0;
  for (char c : s)
    n += takesColumn(c);
  return n;
}

inline VELM_INLINE CutLine cutFor(Rule rule, const Line& ln) {
  CutLine cut;
  switch (rule) {
    case Rule::copy:
      cut.rest = ln.bytes;
      break;
    case Rule::comment:
      cut.head = "i";
      cut.rest = textOf(ln);
      cut.tail = ln.last ? commentSuffix : commentEnd;
      cut.expand = ln.tabs != 0;
      break;
    case Rule::text:
      // A comment line begins with "i" and holds a TAB after it.
      cut.rest = ln.bytes.substr(1, ln.firstTab - 1);
      cut.tail = "\n";
      break;
  }
  return cut;
}

// Writes what fits of a cut line and keeps the rest in it.
char* emit(CutLine& cut, char* o, char* end) {
  o = putSome(o, end, cut.head);
  while (o != end && (cut.spaces != 0 || !cut.rest.empty())) {
    if (cut.spaces != 0) {
      size_t k = std::min<size_t>(cut.spaces, end - o);
      std::memset(o, ' ', k);
      o += k;
      cut.spaces -= k;
      continue;
    }
    size_t run = cut.expand ? cut.rest.find('\t') : std::string_view::npos;
    if (run == 0) {
      cut.spaces = tabWidth - cut.column % tabWidth;
      cut.column = 0;
      cut.rest.remove_prefix(1);
      continue;
    }
    std::string_view piece = cut.rest.substr(0, std::min(run, cut.rest.size()));
    size_t k = std::min<size_t>(piece.size(), end - o);
    o = put(o, piece.substr(0, k));
    // Columns matter only to the width of a TAB still to come.
    if (run != std::string_view::npos)
      cut.column += columnsOf(piece.substr(0, k));
    cut.rest.remove_prefix(k);
  }
  if (cut.spaces == 0 && cut.rest.empty())
    o = putSome(o, end, cut.tail);
  return o;
}

// Copies s to o 32 bytes and then 16 at a time, reading and writing up
// to quickSlack - 1 bytes past the ends. Most lines are short, and a
// call of memcpy costs more than copying them.
char* putQuick(char* o, std::string_view s) {
  std::memcpy(o, s.data(), quickSlack);
  for (size_t i = quickSlack; i < s.size(); i += 16)
    std::memcpy(o + i, s.data() + i, 16);
  return o + s.size();
}

// Writes a line that fits in the window with commentGrowth bytes to
// spare, unless it has TABs to expand; quick when quickSlack bytes of
// the input follow it.
inline char* putLine(char* o, Rule rule, const Line& ln, bool quick) {
  auto copy = [&](char* to, std::string_view s) { return quick ? putQuick(to, s) : put(to, s); };
  switch (rule) {
    case Rule::copy:
      return copy(o, ln.bytes);
    case Rule::text:
      o = copy(o, ln.bytes.substr(1, ln.firstTab - 1));
      *o = '\n';
      return o + 1;
    case Rule::comment:
      break;
  }
  *o++ = 'i';
  o = copy(o, textOf(ln));
  // The whole end, LF included, is one fixed-size copy; a last line
  // without LF then steps back over the LF.
  std::memcpy(o, commentEnd.data(), commentEnd.size());
  return o + (ln.last ? commentSuffix.size() : commentEnd.size());
}

// The lines of the pass from o on, the direction fixed at compile time
// so that each direction's loop keeps its state in registers, and the
// check for the end of a slice made only where there is one.
template <bool build, bool slice>
char* convertLines(Pass& pass, char* o, char* const end) {
  const char* const first = pass.in.data();
  const char* const takeEnd = first + std::min(pass.take, pass.in.size());
  // A line that ends before roomy has room for what a rule adds to it,
  // and for a quick copy's spill.
  static_assert(commentGrowth > quickSlack);
  char* const roomy = end - std::min<size_t>(end - o, commentGrowth);
  size_t resume = pass.in.size();  // where the next call goes on
  eachLine<!build>(pass.in, [&](Line ln) VELM_INLINE {
    const char* lineEnd = ln.bytes.data() + ln.bytes.size();
    Rule rule = ruleFor(build, ln.tabs, ln.bytes[0]);
    // Lines that fit in what is left of the window go out directly;
    // the others, and TABs to expand, through the general writer.
    if (o + ln.bytes.size() <= roomy && (rule != Rule::comment || ln.tabs == 0)) {
      o = putLine(o, rule, ln, ln.slackAfter);
    } else {
      pass.cut = cutFor(rule, ln);
      o = emit(pass.cut, o, end);
      if (!pass.cut.done()) {
        resume = lineEnd - first;
        return false;
      }
    }
    // The line after the one that reaches take belongs to the next
    // slice, and may be long to scan.
    if (!slice || lineEnd < takeEnd)
      return true;
    resume = lineEnd - first;
    return false;
  });
  pass.in.remove_prefix(resume);
  pass.take -= std::min(pass.take, resume);
  return o;
}

}  // namespace

size_t convertSome(Pass& pass, char* out, size_t room) {
  char* o = out;
  char* const end = out + room;
  if (!pass.cut.done()) {
    o = emit(pass.cut, o, end);
    if (!pass.cut.done())
      return room;
  }
  if (pass.take >= pass.in.size())
    o = pass.buildComments ? convertLines<true, false>(pass, o, end) : convertLines<false, false>(pass, o, end);
  else if (pass.take != 0)
    o = pass.buildComments ? convertLines<true, true>(pass, o, end) : convertLines<false, true>(pass, o, end);
  return o - out;
}

Pass slicePass(std::string_view in, size_t k, size_t sliceSize, bool buildComments) {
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
  return Pass{in.substr(begin), hi - std::min(hi, begin), buildComments, {}};
}

size_t firstChange(std::string_view in, bool buildComments) {
  size_t at = in.size();
  eachLine<false>(in, [&](const Line& ln) {
    if (ruleFor(buildComments, ln.tabs, ln.bytes[0]) == Rule::copy)
      return true;
    at = ln.bytes.data() - in.data();
    return false;
  });
  return at;
}
