#include "read_back.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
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
// caller's, up to four in all and no more than the CPUs velm may use:
// reading and summing 64 MiB takes one thread about 18 ms, four about
// 6 (measured on a shared 15-CPU machine). The unchanged
// start is compared in spans of at most spanMax bytes, so that it can
// be shared out too.
constexpr size_t sideBySideFrom = size_t{8} << 20;
constexpr unsigned readers = 4;
constexpr size_t spanMax = size_t{4} << 20;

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
// pieces of up to room bytes that may cross spans, and holds each span
// to what it must be.
Look readSpans(int fd, std::span<const Span> spans, std::string_view original, char* buffer, size_t room) {
  if (spans.empty())
    return Look::asExpected;
  size_t at = spans.front().at;
  size_t end = spans.back().at + spans.back().size;
  size_t s = 0;
  Checksum sum;
  while (at < end) {
    ssize_t n = readAt(fd, buffer, std::min(room, end - at), at);
    if (n < 0)
      return Look::failed;
    if (n == 0)
      return Look::changed;  // the file ends early
    std::string_view got(buffer, static_cast<size_t>(n));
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

// A share of the spans, read back on a thread of its own into a buffer
// on its stack: then the thread needs no memory but its stack, which
// it has from its start or does not start at all.
struct Reader {
  int fd;
  std::span<const Span> spans;
  std::string_view original;
  Look seen = Look::asExpected;
  Thread thread;

  static void read(void* self) {
    auto* r = static_cast<Reader*>(self);
    char buffer[piece];
    r->seen = readSpans(r->fd, r->spans, r->original, buffer, sizeof buffer);
  }
};

}  // namespace

std::span<char> ReadBack::haveBuffer(size_t size) {
  room_ = std::min(piece, size);
  if (room_ <= inPlace)
    return {small_, room_};
  large_ = allocateBytes(room_);
  if (large_ == nullptr)
    room_ = 0;
  return {large_.get(), room_};
}

bool ReadBack::reserve(size_t unchanged, size_t stretches) {
  try {
    if (size_t spans = unchanged / spanMax + 1 + stretches; spans > fewSpans)
      many_.reserve(spans);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool ReadBack::add(const Stretch& s) {
  VELM_CHECK(s.size > 0 && (count_ == 0 || s.at == end()));
  [[maybe_unused]] size_t reserved = many_.capacity();
  auto push = [&](const Span& span) {
    if (many_.empty() && count_ < fewSpans) {
      few_[count_++] = span;
      return;
    }
    if (many_.empty())
      many_.assign(few_, few_ + count_);
    many_.push_back(span);
    ++count_;
  };
  try {
    // The unchanged start, once the first stretch tells where it ends,
    // in spans of at most spanMax that can be shared out.
    if (count_ == 0)
      for (size_t at = 0; at < s.at; at += spanMax)
        push({at, std::min(spanMax, s.at - at), 0, true});
    push({s.at, s.size, s.sum, false});
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Nothing is had once the file is being written: reserve() made room.
  VELM_CHECK(many_.capacity() == reserved);
  return true;
}

Look ReadBack::check(int fd, std::string_view original) const {
  std::span<const Span> spans = this->spans();
  VELM_CHECK(spans.empty() || room_ != 0);  // haveBuffer() came first
  char* buffer = large_ != nullptr ? large_.get() : small_;
  size_t total = end();
  // The spans cover the file from its first byte to its last, once; the
  // unchanged ones lie within the original.
  for (size_t i = 0; i < spans.size(); ++i)
    VELM_CHECK(spans[i].at == (i == 0 ? 0 : spans[i - 1].at + spans[i - 1].size) &&
               (!spans[i].original || spans[i].at + spans[i].size <= original.size()));
  // Group g takes the spans that begin in its share of the bytes: in
  // order, each span once.
  unsigned groups = total < sideBySideFrom ? 1 : std::min(readers, usableCpus());
  size_t share = total / groups + 1;
  std::array<Reader, readers> group;
  std::span<const Span> rest(spans);
  for (unsigned g = 0; g < groups; ++g) {
    size_t n = 0;
    while (n < rest.size() && rest[n].at / share == g)
      ++n;
    group[g].fd = fd;
    group[g].spans = rest.first(n);
    group[g].original = original;
    rest = rest.subspan(n);
  }
  VELM_CHECK(rest.empty());
  // A reader that cannot start leaves its group to the caller.
  for (unsigned g = 1; g < groups; ++g)
    if (!group[g].thread.start(&Reader::read, &group[g]))
      group[g].seen = readSpans(fd, group[g].spans, original, buffer, room_);
  group[0].seen = readSpans(fd, group[0].spans, original, buffer, room_);
  Look seen = Look::asExpected;
  for (Reader& r : group) {
    r.thread.join();
    if (r.seen == Look::failed || (r.seen == Look::changed && seen == Look::asExpected))
      seen = r.seen;
  }
  return seen;
}

Look readsAsOriginal(int fd, std::string_view original, size_t from) {
  if (from >= original.size())
    return Look::asExpected;
  const Span whole[] = {{from, original.size() - from, 0, true}};
  size_t room = std::min(piece, original.size() - from);
  Bytes buffer = allocateBytes(room);
  return buffer == nullptr ? Look::failed : readSpans(fd, whole, original, buffer.get(), room);
}
