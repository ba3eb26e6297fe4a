// The scan: finds the lines of a gophermap, and of each line the TABs
// that its rule asks about, a block of 64 bytes at a time. The
// conversion pass is its one user.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "byte_mask.h"
#include "line_rules.h"

// The per-line work runs once a line: it must be inlined into the scan
// that finds the lines, which compilers do not always see.
#if defined(__GNUC__)
#define VELM_INLINE __attribute__((always_inline))
#else
#define VELM_INLINE
#endif

// The room a quick copy needs after the bytes it copies: it may read up
// to quickRoom - 1 bytes past them in the input and write as far past
// their end in the window (conversion.cpp).
inline constexpr size_t quickRoom = 32;

// One line, as the scan found it.
struct Line {
  std::string_view bytes;  // never empty
  unsigned tabs;           // exact up to menuTabs, at least menuTabs beyond
  size_t firstTab;         // offset of the first TAB, when tabs > 0 and the direction is toText
  size_t thirdTab;         // and of the third one, when tabs == 3
  bool unterminated;       // ends the input without an LF
  bool roomAfter;          // quickRoom bytes of the input follow it

  // listed: whether the file lists its folder, as ruleOf asks it.
  template <typename Listed>
  Rule rule(Direction direction, Listed&& listed) const {
    return ruleOf(direction, bytes, tabs, thirdTab, listed);
  }
};

#if defined(__SSE2__)
// The first LF or TAB in [p, end), or null: by the masks, 64 bytes a
// test, as fast as glibc's memchr on a long line that comes from memory
// and four times musl's, a plain loop; and one search instead of one
// for each. Out of line, so that the scan's loop over short lines keeps
// its registers.
#if defined(__GNUC__)
[[gnu::noinline]]
#endif
inline const char* nextLfOrTab(const char* p, const char* end) {
  for (; end - p >= 64; p += 64)
    if (uint64_t m = lfTabMask(p); m != 0)
      return p + std::countr_zero(m);
  for (; p != end; ++p)
    if (*p == '\n' || *p == '\t')
      return p;
  return nullptr;
}
#endif

// Calls f for each line of in, in order, until f returns false.
//
// The walk: in goes by in blocks of 64 bytes. One bit mask per block
// marks its LFs and TABs; each set bit, lowest first, is either a TAB of
// the current line (noted, up to menuTabs of them) or its end. A line
// that still runs on at the end of a block goes on into the next one.
// When a block holds no LF or TAB, or the current line already has all
// the TABs that matter, the line is a long one: a search finds its end
// and its first TABs (nextLfOrTab, then memchr; where the machine has
// no SSE2, memchr alone, a piece at a time). The last, short block is
// masked from the input's last 64 bytes (or a padded copy of a short
// input), so no read goes past the end of in.
template <Direction direction, typename F>
inline VELM_INLINE void eachLine(std::string_view in, F&& f) {
  // Only an info line turning back into text needs its first TAB.
  constexpr bool findFirstTab = direction == Direction::toText;
  const char* base = in.data();
  size_t n = in.size();
  size_t start = 0;   // where the current line begins
  unsigned tabs = 0;  // its TABs so far
  size_t firstTab = 0, lastTab = 0;  // the last TAB noted: the third of three
  // Kept in locals rather than in a Line, so that they stay in registers.
  auto noteTab = [&](size_t at) VELM_INLINE {
    if (findFirstTab)
      firstTab = tabs == 0 ? at - start : firstTab;
    lastTab = at - start;
    ++tabs;
  };
  auto emitLine = [&](size_t end, bool unterminated, bool roomAfter) VELM_INLINE {
    bool more = f(Line{{base + start, end - start}, tabs, firstTab, lastTab, unterminated, roomAfter});
    start = end;
    tabs = 0;
    return more;
  };
  // Hands f the lines that end among the 64 bytes at `block`, whose
  // LFs and TABs are the bits of lfsAndTabs; false once f asks to stop.
  // TABs are counted here only while a line has fewer than menuTabs at
  // the start of a block, so the count cannot wrap whatever the line.
  auto linesOf = [&](uint64_t lfsAndTabs, const char* bytes, size_t block, bool roomAfter) VELM_INLINE {
    for (; lfsAndTabs != 0; lfsAndTabs &= lfsAndTabs - 1) {
      size_t i = static_cast<unsigned>(std::countr_zero(lfsAndTabs));
      if (bytes[i] == '\t')
        noteTab(block + i);
      else if (!emitLine(block + i + 1, false, roomAfter))
        return false;
    }
    return true;
  };
  // One block of 64 bytes at block, or the long line that starts in it;
  // false once f asks to stop or has had the last line.
  size_t block = 0;
  auto step = [&](bool roomAfter) VELM_INLINE {
    uint64_t lfsAndTabs = tabs < menuTabs ? lfTabMask(base + block) : 0;
    if (lfsAndTabs != 0) {
      if (!linesOf(lfsAndTabs, base + block, block, roomAfter))
        return false;
      block += 64;
      return true;
    }
    size_t at = block + (tabs < menuTabs ? 64 : 0);
    size_t end = n;  // one past the line's LF, or the input's end
    bool ended = false;
#if defined(__SSE2__)
    // While TABs matter, one search finds the line's end and its TABs;
    // then memchr its end alone, which passes over any number of TABs.
    while (tabs < menuTabs) {
      const char* hit = nextLfOrTab(base + at, base + n);
      if (hit == nullptr) {
        at = n;
        break;
      }
      at = hit - base + 1;
      if (*hit == '\n') {
        end = at;
        ended = true;
        break;
      }
      noteTab(hit - base);
    }
    if (!ended && at < n) {
      if (auto nl = static_cast<const char*>(std::memchr(base + at, '\n', n - at))) {
        end = nl - base + 1;
        ended = true;
      }
    }
#else
    // memchr a piece at a time, so that the search for TABs reads from
    // the cache.
    for (; at < n && !ended; at += size_t{32} << 10) {
      size_t piece = std::min(n, at + (size_t{32} << 10));
      auto nl = static_cast<const char*>(std::memchr(base + at, '\n', piece - at));
      size_t upTo = nl != nullptr ? nl - base : piece;
      for (size_t from = at; tabs < menuTabs;) {
        auto t = static_cast<const char*>(std::memchr(base + from, '\t', upTo - from));
        if (t == nullptr)
          break;
        noteTab(t - base);
        from = t - base + 1;
      }
      if (nl != nullptr) {
        end = nl - base + 1;
        ended = true;
      }
    }
#endif
    if (!emitLine(end, !ended, n - end >= quickRoom) || !ended)
      return false;
    block = end;
    return true;
  };
  // Lines that end in a block this far from the end have room after
  // them, and the check for it drops out of the loop.
  while (n - block >= 64 + quickRoom)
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
    uint64_t lfsAndTabs;
    if (n >= 64) {
      lfsAndTabs = lfTabMask(base + n - 64) >> (64 - k);
    } else {
      bytes = static_cast<const char*>(std::memcpy(tail, bytes, k));
      lfsAndTabs = lfTabMask(tail);
    }
    if (!linesOf(lfsAndTabs, bytes, block, false))
      return;
  }
  if (start < n)
    emitLine(n, true, false);
}
