// Feeds arbitrary bytes through both directions of the conversion, cut
// into windows and slices of sizes the input picks, and checks the
// properties a user relies on, not just the absence of crashes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conversion.h"
#include "line_by_line.h"
#include "line_rules.h"

static void check(bool ok) {
  if (!ok)
    std::abort();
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

// Converts through a window of exactly `window` bytes, so that
// AddressSanitizer catches a write past it; slice 0 means one pass.
static std::string run(std::string_view in, bool buildComments, size_t window, size_t slice) {
  auto buf = std::make_unique<char[]>(window);
  std::string out;
  size_t slices = slice == 0 ? 1 : (in.size() + slice - 1) / slice + 1;
  for (size_t k = 0; k < slices; ++k) {
    Pass pass = slice == 0 ? Pass{in, in.size(), buildComments, {}} : slicePass(in, k, slice, buildComments);
    while (!pass.done()) {
      size_t n = convertSome(pass, buf.get(), window);
      check(n == window || pass.done());
      out.append(buf.get(), n);
    }
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  // The first two bytes pick the window (1 to 64 bytes, or 64 KiB) and
  // the slice size (none, or 1 to 127 bytes).
  size_t window = data[0] < 192 ? data[0] % 64 + 1 : 1 << 16;
  size_t slice = data[1] % 128;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string once = run(in, true, window, slice);
  check(once == convertLineByLine(in, true));
  check(run(once, true, window, slice) == once);
  check(firstChange(once, true) == once.size());
  size_t at = firstChange(in, true);
  check(once.compare(0, at, in, 0, at) == 0);

  // Line for line: every line built is a menu line a server shows as an
  // item, one built from text has exactly the three TABs of its own
  // fields, and nothing is lost or added.
  std::vector<std::string_view> inLines = linesOf(in), outLines = linesOf(once);
  check(inLines.size() == outLines.size());
  for (size_t i = 0; i < inLines.size(); ++i) {
    std::string_view ln = inLines[i], built = outLines[i];
    check(isMenuLine(built));
    if (ruleFor(true, ln) == Rule::comment) {
      size_t tabs = 0;
      for (char c : built)
        tabs += c == '\t';
      check(tabs == 3);
      check(built.size() <= ln.size() + commentGrowth);
      if (ln.back() == '\n' && ln.find_first_of("\t\r") == std::string_view::npos)
        check(deconstructComment(built) == ln);
    }
  }
  check(!in.empty() && in.back() != '\n' ? once.back() != '\n' : true);

  std::string back = run(in, false, window, slice);
  check(back == convertLineByLine(in, false));
  check(back.size() <= in.size() + 1);
  at = firstChange(in, false);
  check(back.compare(0, at, in, 0, at) == 0);
  check(at < in.size() || back == in);
  return 0;
}
