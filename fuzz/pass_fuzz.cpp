// Feeds arbitrary bytes through both directions of the conversion, cut
// into windows and slices of sizes the input picks, and checks the
// properties a user relies on, not just the absence of crashes.
//
// Input: a byte for the window, a byte for the slice size, then the
// gophermap. In the gophermap the byte 0xFE starts a run: 0xFE n b is
// the byte b n times for n up to 127, to reach the edges of the pass's
// 64-byte blocks, and (n - 127) KiB times from 128 on, so that a few
// bytes make a line that the pass searches as a long one for its end
// and its TABs, and, on a machine without SSE2, a line longer than the
// 32 KiB pieces in which that search goes there; 0xFE 0x00 is a single
// 0xFE. A long run of LF is n - 127 LFs: the long runs are there for
// long lines, and a hundred thousand empty ones would only slow the
// fuzzer down.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "conversion.h"
#include "line_by_line.h"
#include "line_rules.h"
#include "map_rules.h"
#include "reference_rules.h"
#include "windowed.h"

static void check(bool ok) {
  if (!ok)
    std::abort();
}

constexpr unsigned char runByte = 0xFE;
// Lines of up to this size, four of the pieces of a search without
// SSE2; beyond this the rest of a run is dropped, so that one input
// cannot take seconds.
constexpr size_t maxExpanded = size_t{128} << 10;

static std::string expandRuns(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size() && out.size() < maxExpanded; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c != runByte || i + 1 == s.size()) {
      out += s[i];
    } else if (s[i + 1] == 0) {
      out += s[i];
      ++i;
    } else if (i + 2 < s.size()) {
      size_t n = static_cast<unsigned char>(s[i + 1]);
      n = n < 128 ? n : s[i + 2] == '\n' ? n - 127 : (n - 127) << 10;
      out.append(std::min(n, maxExpanded - out.size()), s[i + 2]);
      i += 2;
    } else {
      out += s.substr(i);
      break;
    }
  }
  return out;
}

static std::vector<std::string_view> linesOf(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    size_t len = nl == std::string_view::npos ? s.size() : nl + 1;
    lines.push_back(s.substr(0, len));
    s.remove_prefix(len);
  }
  return lines;
}

// The rule for a menu line, read straight from the description of one
// and kept apart from both the pass's rules (src/line_rules.h) and the
// reference ones (tests/reference_rules.h): the line cut at its TABs
// here, its port field read by hand.
static bool menuByHand(std::string_view ln) {
  size_t tab[4], tabs = 0;
  for (size_t at = ln.find('\t'); tabs < 4 && at != std::string_view::npos; at = ln.find('\t', at + 1))
    tab[tabs++] = at;
  if (tabs < 3 || ln[0] == '\t')
    return false;
  size_t from = tab[2] + 1, to = tabs == 4 ? tab[3] : ln.size();
  if (tabs == 3)
    while (to > from && (ln[to - 1] == '\r' || ln[to - 1] == '\n'))
      --to;
  if (from == to)
    return true;
  size_t i = from;
  while (i < to && ln[i] == ' ')
    ++i;
  size_t digitsFrom = i;
  while (i < to && ln[i] >= '0' && ln[i] <= '9')
    ++i;
  bool digits = i > digitsFrom;
  while (i < to && ln[i] == ' ')
    ++i;
  return digits && i == to;
}

static size_t tabsIn(std::string_view s) {
  size_t n = 0;
  for (size_t at = s.find('\t'); at != std::string_view::npos; at = s.find('\t', at + 1))
    ++n;
  return n;
}

// A link whose server fills in the rest: one or two TABs after one of
// the item types, as in src/line_rules.h, tests/reference_rules.h,
// tests/line_rules_test.cpp and bench/bench.py.
static bool shortLinkByHand(std::string_view ln) {
  static const char types[] = "0123456789+TgIhis:;<dpPcM";
  size_t tabs = tabsIn(ln);
  return (tabs == 1 || tabs == 2) && ln[0] != '\0' && std::strchr(types, ln[0]) != nullptr;
}

// The line without its trailing CR and LF bytes.
static std::string_view trimmedByHand(std::string_view ln) {
  size_t n = ln.size();
  while (n > 0 && (ln[n - 1] == '\r' || ln[n - 1] == '\n'))
    --n;
  return ln.substr(0, n);
}

// Whether the extension and type of a line that begins with ":" read
// ext=t: no space anywhere, one "=" alone before the last byte.
static bool typeByHand(std::string_view text) {
  size_t equals = 0;
  for (char c : text.substr(1)) {
    if (c == ' ')
      return false;
    equals += c == '=';
  }
  size_t n = text.size();
  return n >= 4 && text[n - 2] == '=' && (equals == 1 || (equals == 2 && text[n - 1] == '='));
}

// A line that a gophernicus-style server reads as its own: a comment;
// or, without TAB, a title on any line, an include, a listing, or the
// "." after which only blank lines come and any of those blank lines;
// and where a lone "*" lists the folder (listed), a hidden name or an
// extension's type. lastText is the index of the last line with a byte
// other than space, CR and LF, or lines.size() when there is none. As in
// src/line_rules.h, src/map_rules.cpp and tests/reference_rules.h.
static bool directiveByHand(const std::vector<std::string_view>& lines, size_t i, size_t lastText,
                            bool listed) {
  std::string_view ln = lines[i], text = trimmedByHand(ln);
  if (ln[0] == '#')
    return true;
  if (tabsIn(ln) != 0)
    return false;
  if (lastText < lines.size() && i >= lastText && trimmedByHand(lines[lastText]) == ".")
    return true;
  if (ln[0] == '!')
    return true;
  if (text.size() == 1)
    return text[0] == '*' || text[0] == '~' || text[0] == '%';
  if (listed && text.size() > 1 && text[0] == '-' && text[1] != '-' && text[1] != ' ')
    return true;
  if (listed && text.size() > 1 && text[0] == ':' && typeByHand(text))
    return true;
  return text.size() > 1 && text[0] == '=' && text[1] != '=' && text[1] != ' ';
}

// An i line with one TAB or more whose display text and selector hold
// spaces at most, the selector cut at the next TAB or before the line's
// end. As in src/line_rules.h and tests/reference_rules.h.
static bool emptyInfoByHand(std::string_view ln) {
  if (ln[0] != 'i')
    return false;
  size_t tab = ln.find('\t');
  if (tab == std::string_view::npos)
    return false;
  size_t next = ln.find('\t', tab + 1);
  std::string_view display = ln.substr(1, tab - 1);
  std::string_view selector =
      next == std::string_view::npos ? trimmedByHand(ln.substr(tab + 1)) : ln.substr(tab + 1, next - tab - 1);
  return display.find_first_not_of(' ') == std::string_view::npos &&
         selector.find_first_not_of(' ') == std::string_view::npos;
}

// out is the caller's, kept from one input to the next: growing a
// fresh string of a megabyte costs more than the conversion.
static std::string_view run(std::string& out, std::string_view in, Direction direction, size_t window,
                            size_t slice) {
  check(convertThroughWindows(out, in, direction, window, slice));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  // The window: 1 to 64 bytes, 1 to 64 KiB less a byte, or 64 KiB.
  // The slice size: none, 1 to 127 bytes, or 1 to 128 KiB, so that a
  // slice may end inside a long line or hold several of them.
  size_t window = data[0] < 128   ? data[0] % 64 + 1
                  : data[0] < 192 ? (data[0] - 127) * size_t{1024} - 1
                                  : 1 << 16;
  size_t slice = data[1] < 128 ? data[1] : (data[1] - 127) * size_t{1024};
  static std::string input, once, again, undone, back;
  input = expandRuns({reinterpret_cast<const char*>(data) + 2, size - 2});
  std::string_view in = input;
  // Over an input that runs made long a window or slice of a few bytes
  // finds nothing that one of a thousand and a few does not, and takes
  // seconds.
  if (in.size() > (size_t{8} << 10)) {
    window *= window < 1024 ? 1025 : 1;
    slice *= slice < 128 ? 1025 : 1;
  }
  constexpr Direction toInfo = Direction::toInfo, toText = Direction::toText;

  run(once, in, toInfo, window, slice);
  check(once == convertLineByLine(in, toInfo));
  // Building twice changes nothing.
  check(run(again, once, toInfo, window, slice) == once);
  check(firstChange(once, toInfo, ListingSearch(once)) == once.size());
  size_t at = firstChange(in, toInfo, ListingSearch(in));
  check(once.compare(0, at, in, 0, at) == 0);
  check(!in.empty() && in.back() != '\n' ? once.back() != '\n' : true);

  // Line for line: nothing is lost or added; every line built is a menu
  // line a server shows as an item, or a link it completes, or a
  // directive it acts on; the lines the pass copies are exactly those
  // that read by hand as three TABs or more after a first byte that is
  // none, and an empty or numeric port, or as one or two TABs after an
  // item type, but for the info lines with nothing in them; or as a
  // directive. A line built from text has exactly the three TABs of an
  // info line's own fields, and -d after the build gives every
  // directive back, and every info line written again as its display
  // text. The exact bytes are the line-by-line comparison's business.
  run(undone, once, toText, window, slice);
  std::vector<std::string_view> inLines = linesOf(in), outLines = linesOf(once),
                                undoneLines = linesOf(undone);
  check(inLines.size() == outLines.size() && undoneLines.size() == outLines.size());
  size_t lastText = inLines.size();
  bool listed = false;
  for (size_t i = 0; i < inLines.size(); ++i) {
    if (inLines[i].find_first_not_of(" \r\n") != std::string_view::npos)
      lastText = i;
    listed = listed || trimmedByHand(inLines[i]) == "*";
  }
  for (size_t i = 0; i < inLines.size(); ++i) {
    std::string_view ln = inLines[i], built = outLines[i];
    bool copied = built == ln, directive = directiveByHand(inLines, i, lastText, listed);
    bool link = menuByHand(ln) || shortLinkByHand(ln);
    check(copied == ((link && !emptyInfoByHand(ln)) || directive));
    check(reference::isMenuLine(built) || (copied && (shortLinkByHand(ln) || directive)));
    if (directive)
      check(undoneLines[i] == ln);
    if (copied)
      continue;
    if (link)
      check(undoneLines[i] == std::string(ln.substr(1, ln.find('\t') - 1)) + "\n");
    check(built[0] == 'i' && tabsIn(built) == 3);
    // A text line may hold any number of TABs, and each one becomes at
    // most tabWidth spaces: beyond that, the info line only adds the "i"
    // and its end.
    check(built.size() <= ln.size() + (tabWidth - 1) * tabsIn(ln) + infoGrowth);
    // A plain line without TABs or CRs comes back from -d as it was.
    if (ln.back() == '\n' && ln.find_first_of("\t\r") == std::string_view::npos)
      check(undoneLines[i] == ln);
  }

  // Deconstructing: only info lines change, each into the text up to
  // its first TAB; converting twice changes nothing here either.
  run(back, in, toText, window, slice);
  check(back == convertLineByLine(in, toText));
  check(run(again, back, toText, window, slice) == back);
  check(back.size() <= in.size() + 1);
  at = firstChange(in, toText, ListingSearch(in));
  check(back.compare(0, at, in, 0, at) == 0);
  check(at < in.size() || back == in);
  std::vector<std::string_view> backLines = linesOf(back);
  check(backLines.size() == inLines.size());
  for (size_t i = 0; i < inLines.size(); ++i) {
    std::string_view ln = inLines[i];
    bool info = menuByHand(ln) && ln[0] == 'i';
    check((backLines[i] != ln) == info);
    if (info)
      check(backLines[i].size() < ln.size() && tabsIn(backLines[i]) == 0);
  }
  return 0;
}
