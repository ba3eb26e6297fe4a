// Feeds arbitrary bytes through both directions of the conversion and
// checks the properties a user relies on, not just the absence of crashes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conversion.h"
#include "line_by_line.h"
#include "line_rules.h"

static void check(bool ok) {
  if (!ok)
    std::abort();
}

template <typename F>
static void eachLine(std::string_view s, F f) {
  while (!s.empty()) {
    size_t nl = s.find('\n');
    size_t len = nl == std::string_view::npos ? s.size() : nl + 1;
    f(s.substr(0, len));
    s.remove_prefix(len);
  }
}

// Converts into exactly the room convert asks for, so AddressSanitizer
// catches a write past it.
static std::string run(std::string_view in, bool buildComments) {
  size_t room = convertedRoom(in, buildComments);
  char* buf = new char[room];
  size_t n = convert(in, buildComments, buf);
  check(n <= room);
  std::string out(buf, n);
  delete[] buf;
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string once = run(in, true);
  check(once == convertLineByLine(in, true));
  check(run(once, true) == once);

  // Every line the build direction writes is a menu line, so a server
  // shows each one as an item; and no line is lost or added.
  size_t inLines = 0, outLines = 0;
  eachLine(in, [&](std::string_view) { ++inLines; });
  eachLine(once, [&](std::string_view ln) {
    check(isMenuLine(ln));
    ++outLines;
  });
  check(inLines == outLines);
  check(!in.empty() && in.back() != '\n' ? once.back() != '\n' : true);

  eachLine(in, [](std::string_view ln) {
    if (ln.back() == '\n' && ln.find_first_of("\t\r") == std::string_view::npos)
      check(deconstructComment(buildComment(ln, false)) == ln);
  });

  std::string back = run(in, false);
  check(back == convertLineByLine(in, false));
  check(back.size() <= in.size() + 1);
  return 0;
}
