#include "read_back.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <span>

#include <unistd.h>

#include "bytes.h"
#include "checksum.h"
#include "debug_check.h"
#include "thread.h"

namespace {

// The file is read back in pieces of at most this size: small enough to
// stay in the cache while they are compared or summed, large enough that
// the calls cost little. A file no longer than that takes one read.
constexpr size_t piece = size_t{128} << 10;

// From this length on the file is read back on threads beside the
// caller's: reading and summing 64 MiB takes one thread about 18 ms,
// four about 6 (measured on a shared 15-CPU machine). The unchanged
// start is compared in spans of at most spanMax bytes, so that it can
// be shared out too.
constexpr size_t sideBySideFrom = size_t{8} << 20;
constexpr unsigned readers = 4;
constexpr size_t spanMax = size_t{4} << 20;

// A stretch of the file and what its bytes must be: original's at the
// same offset, or bytes with the sum given.
struct Span {
  size_t at, size;
  uint64_t sum;
  bool original;
};

// Reads up to n bytes at `at`, across short reads and interruptions; the
// count read, short only at the end of the file, or -1.
ssize_t readAt(int fd, char* to, size_t n, size_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = pread(fd, to + got, n - got, static_cast<off_t>(at + got));
    if (k < 0 && errno == EINTR)
      continue;
    if (k < 0)
      return -1;
    if (k == 0)
      break;
    got += static_cast<size_t>(k);
  }
  return static_cast<ssize_t>(got);
}

// Reads the file from the first span's start to the last one's end, in
// pieces that may cross spans, and holds each span to what it must be.
Look readSpans(int fd, std::span<const Span> spans, std::string_view original) {
  if (spans.empty())
    return Look::asExpected;
  size_t at = spans.front().at;
  size_t end = spans.back().at + spans.back().size;
  size_t room = std::min(piece, end - at);
  std::unique_ptr<char[]> buffer = allocateBytes(room);
  if (buffer == nullptr)
    return Look::failed;
  size_t s = 0;
  Checksum sum;
  while (at < end) {
    ssize_t n = readAt(fd, buffer.get(), std::min(room, end - at), at);
    if (n < 0)
      return Look::failed;
    if (n == 0)
      return Look::changed;  // the file ends early
    std::string_view got(buffer.get(), static_cast<size_t>(n));
    while (!got.empty()) {
      const Span& span = spans[s];
      size_t k = std::min(got.size(), span.at + span.size - at);
      if (span.original) {
        if (got.substr(0, k) != original.substr(at, k))
          return Look::changed;
      } else {
        sum.add(got.substr(0, k));
      }
      at += k;
      got.remove_prefix(k);
      if (at == span.at + span.size) {
        if (!span.original && sum.sum() != span.sum)
          return Look::changed;
        sum = {};
        ++s;
      }
    }
  }
  return Look::asExpected;
}

// The spans from the file's first byte to the last stretch's end: the
// unchanged start cut into spans of at most spanMax, then the stretches.
std::vector<Span> spansOf(const std::vector<Stretch>& stretches) {
  std::vector<Span> spans;
  size_t start = stretches.empty() ? 0 : stretches.front().at;
  spans.reserve(start / spanMax + 1 + stretches.size());
  for (size_t at = 0; at < start; at += spanMax)
    spans.push_back({at, std::min(spanMax, start - at), 0, true});
  for (const Stretch& s : stretches)
    spans.push_back({s.at, s.size, s.sum, false});
  return spans;
}

}  // namespace

bool ReadBack::add(const Stretch& s) {
  VELM_CHECK(s.size > 0 && (stretches_.empty() || s.at == end()));
  try {
    stretches_.push_back(s);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

Look ReadBack::check(int fd, std::string_view original) const {
  VELM_CHECK(stretches_.empty() || stretches_.front().at <= original.size());
  std::vector<Span> spans;
  try {
    spans = spansOf(stretches_);
  } catch (const std::bad_alloc&) {
    return Look::failed;
  }
  size_t total = end();
  // The spans cover the file from its first byte to its last, once.
  for (size_t i = 0; i < spans.size(); ++i)
    VELM_CHECK(spans[i].at == (i == 0 ? 0 : spans[i - 1].at + spans[i - 1].size));
  VELM_CHECK(spans.empty() || spans.back().at + spans.back().size == total);
  // Group g takes the spans that begin in its share of the bytes: in
  // order, each span once.
  unsigned groups = total < sideBySideFrom ? 1 : readers;
  size_t share = total / groups + 1;
  std::array<std::span<const Span>, readers> group;
  std::span<const Span> rest(spans);
  for (unsigned g = 0; g < groups; ++g) {
    size_t n = 0;
    while (n < rest.size() && rest[n].at / share == g)
      ++n;
    group[g] = rest.first(n);
    rest = rest.subspan(n);
  }
  VELM_CHECK(rest.empty());
  std::array<Look, readers> seen;
  seen.fill(Look::asExpected);
  // A reader that cannot start leaves its group to the caller.
  std::array<Thread, readers> helpers;
  for (unsigned g = 1; g < groups; ++g)
    if (!helpers[g].start([&, g] { seen[g] = readSpans(fd, group[g], original); }))
      seen[g] = readSpans(fd, group[g], original);
  seen[0] = readSpans(fd, group[0], original);
  for (Thread& t : helpers)
    t.join();
  if (std::find(seen.begin(), seen.end(), Look::failed) != seen.end())
    return Look::failed;
  return std::find(seen.begin(), seen.end(), Look::changed) != seen.end() ? Look::changed : Look::asExpected;
}

Look readsAsOriginal(int fd, std::string_view original, size_t from) {
  if (from >= original.size())
    return Look::asExpected;
  const Span whole[] = {{from, original.size() - from, 0, true}};
  return readSpans(fd, whole, original);
}
