// The conversion pass alone, in one process, on a map held in memory:
//   pass_bench FILE [ROUNDS]
// For each direction, the pass over the whole of FILE through one
// window of 128 KiB, as velm converts a map of under 4 MiB alone; the
// window is emptied (not written anywhere) each time it is full. Prints
// the fastest and the median round in microseconds, and the input's
// rate at the median, beside memcpy of the same bytes into a window of
// the same size. Built by hand (see bench/README.md), not by the build.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conversion.h"
#include "map_rules.h"

namespace {

constexpr size_t window = size_t{128} << 10;

std::string slurp(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::perror(path);
    std::exit(1);
  }
  std::string data;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) != 0;)
    data.append(buf, n);
  std::fclose(f);
  return data;
}

// A checksum of the output, so that no round can be left out.
uint64_t fold(const char* p, size_t n, uint64_t h) {
  for (size_t i = 0; i < n; i += 512)
    h = h * 31 + static_cast<unsigned char>(p[i]);
  return h + n;
}

template <typename F>
void rounds(const char* what, size_t bytes, int n, F&& f) {
  std::vector<double> us;
  uint64_t h = 0;
  for (int r = 0; r < n; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    h += f();
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  double med = us[us.size() / 2];
  std::printf("%-14s fastest %8.1f us  median %8.1f us  %6.2f GB/s  (%llx)\n", what, us[0], med,
              bytes / med / 1e3, static_cast<unsigned long long>(h & 0xffff));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: pass_bench FILE [ROUNDS]\n", stderr);
    return 2;
  }
  std::string text = slurp(argv[1]);
  int n = argc > 2 ? std::atoi(argv[2]) : 200;
  std::vector<char> out(window + 64);

  auto convert = [&](std::string_view in, Direction d) {
    ListingSearch listing(in);
    Pass pass = wholePass(in, d, listing);
    uint64_t h = 0;
    size_t total = 0;
    while (!pass.done()) {
      size_t k = fillWindow(pass, out.data(), window);
      h = fold(out.data(), k, h);
      total += k;
    }
    return h + total;
  };
  // The built map, for the other direction.
  std::string built;
  {
    ListingSearch listing(text);
    Pass pass = wholePass(text, Direction::toInfo, listing);
    while (!pass.done())
      built.append(out.data(), fillWindow(pass, out.data(), window));
  }
  rounds("build", text.size(), n, [&] { return convert(text, Direction::toInfo); });
  rounds("deconstruct", built.size(), n, [&] { return convert(built, Direction::toText); });
  rounds("memcpy", text.size(), n, [&] {
    uint64_t h = 0;
    for (size_t at = 0; at < text.size(); at += window) {
      size_t k = std::min(window, text.size() - at);
      std::memcpy(out.data(), text.data() + at, k);
      h = fold(out.data(), k, h);
    }
    return h;
  });
  return 0;
}
