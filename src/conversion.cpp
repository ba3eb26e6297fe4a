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
  size_t lastTab;          // and of the last one, when tabs == 3
  bool last;               // ends the input without an LF
  bool slackAfter;         // quickSlack bytes of the input follow it

  bool menu() const {
    if (tabs < 3)
      return false;
    if (tabs == 3) {
      // The usual menu line: its port is what follows its last TAB.
      size_t to = bytes.size() - !last;
      while (to > lastTab + 1 && bytes[to - 1] == '\r')
        --to;
      return bytes[0] != '\t' && isPort(bytes.substr(lastTab + 1, to - lastTab - 1));
    }
    // Four TABs or more, which is rare: the port ends at the fourth.
    size_t tab[menuTabs] = {bytes.find('\t')};
    for (unsigned t = 1; t < menuTabs; ++t)
      tab[t] = bytes.find('\t', tab[t - 1] + 1);
    return isMenuLine(tabs, bytes[0], portField(bytes, tabs, tab));
  }
};

// Calls f for each line of in, in order, until f returns false.
//
// The walk: in goes by in blocks of 64 bytes. One bit mask per block
// marks its LFs and TABs; each set bit, lowest first, is either a TAB of
// the current line (noted, up to menuTabs of them) or its end. A line
// that still runs on at the end of a block goes on into the next one.
// When a block holds no LF or TAB, or the current line already has all
// the TABs that matter, the line is a long one: memchr finds its end a
// piece at a time, and its first TABs in the same piece. The last,
// short block is masked from the input's last 64 bytes (or a padded
// copy of a short input), so no read goes past the end of in.
template <bool findFirstTab, typename F>
inline VELM_INLINE void eachLine(std::string_view in, F&& f) {
  const char* base = in.data();
  size_t n = in.size();
  size_t start = 0;   // where the current line begins
  unsigned tabs = 0;  // its TABs so far
  size_t firstTab = 0, lastTab = 0;
  // Kept in locals rather than in a Line, so that they stay in registers.
  auto noteTab = [&](size_t at) VELM_INLINE {
    if (findFirstTab)
      firstTab = tabs == 0 ? at - start : firstTab;
    lastTab = at - start;
    ++tabs;
  };
  auto emitLine = [&](size_t end, bool last, bool slackAfter) VELM_INLINE {
    bool more = f(Line{{base + start, end - start}, tabs, firstTab, lastTab, last, slackAfter});
    start = end;
    tabs = 0;
    return more;
  };
  // Hands f the lines that end among the 64 bytes at `block`, whose
  // LFs and TABs are the bits of special; false once f asks to stop.
  // TABs are counted here only while a line has fewer than menuTabs at
  // the start of a block, so the count cannot wrap whatever the line.
  auto linesOf = [&](uint64_t special, const char* bytes, size_t block, bool slackAfter) VELM_INLINE {
    for (; special != 0; special &= special - 1) {
      size_t i = static_cast<unsigned>(std::countr_zero(special));
      if (bytes[i] == '\t')
        noteTab(block + i);
      else if (!emitLine(block + i + 1, false, slackAfter))
        return false;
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
    // A piece at a time, so that the search for TABs reads from the cache.
    const char* nl = nullptr;
    size_t end = n;
    for (size_t at = block + (tabs < menuTabs ? 64 : 0); at < n && nl == nullptr; at += size_t{32} << 10) {
      size_t piece = std::min(n, at + (size_t{32} << 10));
      nl = static_cast<const char*>(std::memchr(base + at, '\n', piece - at));
      size_t upTo = nl != nullptr ? nl - base : piece;
      for (size_t from = at; tabs < menuTabs;) {
        auto t = static_cast<const char*>(std::memchr(base + from, '\t', upTo - from));
        if (t == nullptr)
          break;
        noteTab(t - base);
        from = t - base + 1;
      }
      if (nl != nullptr)
        end = nl - base + 1;
    }
    if (!emitLine(end, nl == nullptr, n - end >= quickSlack) || nl == nullptr)
      return false;
    block = end;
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
    emitLine(n, true, false);
}

// Which rule applies to a line, asking the menu-line test only where
// its answer matters: in the deconstruct direction, a line that does not
// begin with "i" is copied whatever it is.
inline VELM_INLINE Rule ruleOf(Direction direction, const Line& ln) {
  if (direction == Direction::deconstruct && ln.bytes[0] != 'i')
    return Rule::copy;
  return ruleFor(direction, ln.menu(), isShortLink(ln.tabs, ln.bytes[0]), ln.bytes[0]);
}

// The display text of an info line: trailing CR and LF bytes go. An
// LF can only be a line's last byte.
std::string_view textOf(const Line& ln) {
  size_t n = ln.bytes.size() - !ln.last;
  while (n > 0 && ln.bytes[n - 1] == '\r')
    --n;
  return {ln.bytes.data(), n};
}

// The display text of an info line that turns back into text: up to its
// first TAB, without the item type.
std::string_view shownOf(const Line& ln) { return ln.bytes.substr(1, ln.firstTab - 1); }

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

// The display columns s takes, modulo 2^32: enough for the width of a
// TAB, which depends on the column modulo tabWidth.
unsigned columnsOf(std::string_view s) {
  return static_cast<unsigned>(s.size() - continuationBytes(s.data(), s.size()));
}

inline VELM_INLINE CutLine cutFor(Rule rule, const Line& ln) {
  CutLine cut;
  switch (rule) {
    case Rule::copy:
      cut.rest = ln.bytes;
      break;
    case Rule::toInfo:
      cut.head = "i";
      cut.rest = textOf(ln);
      cut.tail = ln.last ? infoSuffix : infoEnd;
      cut.expand = ln.tabs != 0;
      if (cut.expand)
        cut.toTab = cut.rest.find('\t');
      break;
    case Rule::toText:
      cut.rest = shownOf(ln);
      cut.tail = "\n";
      break;
  }
  return cut;
}

// Drops the first k bytes of a cut line's rest, which hold no TAB, once
// they are out. Columns matter only to the width of a TAB still to come.
void advance(CutLine& cut, size_t k) {
  if (cut.toTab != std::string_view::npos) {
    cut.column += columnsOf(cut.rest.substr(0, k));
    cut.toTab -= k;
  }
  cut.rest.remove_prefix(k);
}

// Writes what fits of a cut line and keeps the rest in it. Each TAB is
// searched for once, whatever the number of windows the line takes.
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

// Copies s to o 32 bytes and then 16 at a time, reading and writing up
// to quickSlack - 1 bytes past the ends. Most lines are short, and a
// call of memcpy costs more than copying them.
char* putQuick(char* o, std::string_view s) {
  std::memcpy(o, s.data(), quickSlack);
  for (size_t i = quickSlack; i < s.size(); i += 16)
    std::memcpy(o + i, s.data() + i, 16);
  return o + s.size();
}

// Room a line needs in the window beyond its own length to go out
// through putLine: what an info line adds, and a quick copy's spill.
constexpr size_t lineSpare = 1 + std::max(quickSlack, infoEnd.size());

// Writes a line that has lineSpare bytes to spare in the window, unless
// it has TABs to expand; quick when quickSlack bytes of the input
// follow it.
inline char* putLine(char* o, Rule rule, const Line& ln, bool quick) {
  auto copy = [&](char* to, std::string_view s) { return quick ? putQuick(to, s) : put(to, s); };
  switch (rule) {
    case Rule::copy:
      return copy(o, ln.bytes);
    case Rule::toText:
      o = copy(o, shownOf(ln));
      *o = '\n';
      return o + 1;
    case Rule::toInfo:
      break;
  }
  *o++ = 'i';
  o = copy(o, textOf(ln));
  // The whole end, LF included, is one fixed-size copy; a last line
  // without LF then steps back over the LF.
  std::memcpy(o, infoEnd.data(), infoEnd.size());
  return o + (ln.last ? infoSuffix.size() : infoEnd.size());
}

// The lines of the pass from o on, the direction fixed at compile time
// so that each direction's loop keeps its state in registers, and the
// check for the end of a slice made only when the pass has one.
template <Direction direction, bool endsAtTake>
char* convertLines(Pass& pass, char* o, char* const end) {
  const char* const first = pass.in.data();
  const char* const takeEnd = first + std::min(pass.take, pass.in.size());
  char* const roomy = end - std::min<size_t>(end - o, lineSpare);
  size_t resume = pass.in.size();  // where the next call goes on
  // Only an info line turning back into text needs its first TAB.
  eachLine<direction == Direction::deconstruct>(pass.in, [&](const Line& ln) VELM_INLINE {
    const char* lineEnd = ln.bytes.data() + ln.bytes.size();
    Rule rule = ruleOf(direction, ln);
    // Lines that fit in what is left of the window go out directly;
    // the others, and TABs to expand, through the general writer.
    if (o + ln.bytes.size() <= roomy && (rule != Rule::toInfo || ln.tabs == 0)) {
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
    if (!endsAtTake || lineEnd < takeEnd)
      return true;
    resume = lineEnd - first;
    return false;
  });
  pass.in.remove_prefix(resume);
  pass.take -= std::min(pass.take, resume);
  return o;
}

template <bool endsAtTake>
char* convertLines(Pass& pass, char* o, char* const end) {
  return pass.direction == Direction::build ? convertLines<Direction::build, endsAtTake>(pass, o, end)
                                            : convertLines<Direction::deconstruct, endsAtTake>(pass, o, end);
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
    o = convertLines<false>(pass, o, end);
  else if (pass.take != 0)
    o = convertLines<true>(pass, o, end);
  return o - out;
}

std::string_view takeRun(Pass& pass, size_t atLeast) {
  CutLine& cut = pass.cut;
  if (!cut.head.empty() || cut.spaces != 0)
    return {};
  size_t n = cut.expand ? std::min(cut.toTab, cut.rest.size()) : cut.rest.size();
  if (n < atLeast || n == 0)
    return {};
  std::string_view run = cut.rest.substr(0, n);
  advance(cut, n);
  return run;
}

Pass slicePass(std::string_view in, size_t k, size_t sliceSize, Direction direction) {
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
  return Pass{in.substr(begin), hi - std::min(hi, begin), direction, {}};
}

size_t firstChange(std::string_view in, Direction direction) {
  size_t at = in.size();
  eachLine<false>(in, [&](const Line& ln) {
    if (ruleOf(direction, ln) == Rule::copy)
      return true;
    at = ln.bytes.data() - in.data();
    return false;
  });
  return at;
}
