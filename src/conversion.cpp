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

struct Line {
  std::string_view bytes;  // never empty
  unsigned tabs;           // saturated at menuTabs
  size_t firstTab;         // offset of the first TAB, when tabs > 0
  bool last;               // ends the input without an LF
};

// Calls f for each line of in, in order, until f returns false. One
// pass, 64 bytes at a time: the bit mask of LFs and TABs gives every
// line end and the TABs of every line without a search per line.
template <typename F>
inline VELM_INLINE void eachLine(std::string_view in, F&& f) {
  const char* base = in.data();
  size_t n = in.size();
  size_t start = 0;     // where the current line begins
  unsigned tabs = 0;    // its TABs so far, saturated
  size_t firstTab = 0;  // and where the first of them is
  // Hands f the lines that end among the 64 bytes at `block`, whose
  // LFs and TABs are the bits of special; false once f asks to stop.
  auto linesOf = [&](uint64_t special, const char* bytes, size_t block) VELM_INLINE {
    for (; special != 0; special &= special - 1) {
      int i = std::countr_zero(special);
      if (bytes[i] == '\t') {
        if (tabs == 0)
          firstTab = block + i - start;
        tabs += tabs < menuTabs;
        continue;
      }
      size_t end = block + i + 1;
      if (!f(Line{{base + start, end - start}, tabs, firstTab, false}))
        return false;
      start = end;
      tabs = 0;
    }
    return true;
  };
  size_t block = 0;
  while (n - block >= 64) {
    if (uint64_t special = specialMask(base + block)) {
      if (!linesOf(special, base + block, block))
        return;
      block += 64;
      continue;
    }
    // A long line: memchr finds its end, then its first few TABs,
    // faster than the masks would.
    size_t from = block + 64;
    auto nl = static_cast<const char*>(std::memchr(base + from, '\n', n - from));
    size_t end = nl != nullptr ? nl - base + 1 : n;
    for (size_t at = from; tabs < menuTabs; ++tabs, ++at) {
      auto t = static_cast<const char*>(std::memchr(base + at, '\t', end - at));
      if (t == nullptr)
        break;
      at = t - base;
      if (tabs == 0)
        firstTab = at - start;
    }
    if (!f(Line{{base + start, end - start}, tabs, firstTab, nl == nullptr}) || nl == nullptr)
      return;
    start = block = end;
    tabs = 0;
  }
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
    if (!linesOf(special, bytes, block))
      return;
  }
  if (start < n)
    f(Line{{base + start, n - start}, tabs, firstTab, true});
}

// The display text of a comment line: trailing CR and LF bytes go. An
// LF can only be a line's last byte.
std::string_view textOf(const Line& ln) {
  size_t n = ln.bytes.size() - !ln.last;
  while (n > 0 && ln.bytes[n - 1] == '\r')
    --n;
  return ln.bytes.substr(0, n);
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

CutLine cutFor(Rule rule, const Line& ln) {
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

// Copies s to o 32 bytes and then 16 at a time, which may read up to
// 31 bytes past s and write as many past o + s.size(). Most lines are
// short, and a call of memcpy costs more than copying them.
char* putQuick(char* o, std::string_view s) {
  std::memcpy(o, s.data(), 32);
  for (size_t i = 32; i < s.size(); i += 16)
    std::memcpy(o + i, s.data() + i, 16);
  return o + s.size();
}

// Writes a line that fits in the window with commentGrowth bytes to
// spare, unless it has TABs to expand; quick when 32 bytes after it may
// be read.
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

}  // namespace

namespace {

// The lines of the pass from o on, the direction fixed at compile time
// so that each direction's loop keeps its state in registers.
template <bool build>
char* convertLines(Pass& pass, char* o, char* const end) {
  const size_t take = pass.take;
  const char* const first = pass.in.data();
  const char* const quickEnd = first + pass.in.size() - std::min<size_t>(pass.in.size(), 32);
  const char* const takeEnd = first + std::min(take, pass.in.size());
  char* const roomy = end - std::min<size_t>(end - o, commentGrowth);  // before it, a line fits if it is there too
  size_t resume = pass.in.size();  // where the next call goes on
  eachLine(pass.in, [&](const Line& ln) VELM_INLINE {
    const char* lineEnd = ln.bytes.data() + ln.bytes.size();
    Rule rule = ruleFor(build, ln.tabs, ln.bytes[0]);
    // Lines that fit in what is left of the window go out directly;
    // the others, and TABs to expand, through the general writer.
    if (o + ln.bytes.size() <= roomy && (rule != Rule::comment || ln.tabs == 0)) {
      o = putLine(o, rule, ln, lineEnd <= quickEnd);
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
    if (lineEnd < takeEnd)
      return true;
    resume = lineEnd - first;
    return false;
  });
  pass.in.remove_prefix(resume);
  pass.take -= std::min(take, resume);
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
  if (pass.take != 0)
    o = pass.buildComments ? convertLines<true>(pass, o, end) : convertLines<false>(pass, o, end);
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
  eachLine(in, [&](const Line& ln) {
    if (ruleFor(buildComments, ln.tabs, ln.bytes[0]) == Rule::copy)
      return true;
    at = ln.bytes.data() - in.data();
    return false;
  });
  return at;
}
