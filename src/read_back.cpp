#include "read_back.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>

#include <unistd.h>

#include "bytes.h"
#include "checksum.h"
#include "debug_check.h"
#include "thread.h"

namespace {

// From readBackThreadsFrom on, the file is read back on threads beside
// the caller's, up to four in all and no more than the CPUs velm may
// use. The unchanged start is compared in spans of at most spanMax
// bytes, so that it can be shared out too.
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
// to what it must be: the first `originals` to original's bytes at the
// same offset, the others to their sums.
Look readSpans(int fd, std::span<const Stretch> spans, size_t originals, std::string_view original,
               char* buffer, size_t room) {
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
      const Stretch& span = spans[s];
      bool isOriginal = s < originals;
      size_t k = std::min(got.size(), span.at + span.size - at);
      if (isOriginal) {
        if (got.substr(0, k) != original.substr(at, k))
          return Look::changed;
      } else {
        sum.add(got.substr(0, k));
      }
      at += k;
      got.remove_prefix(k);
      if (at == span.at + span.size) {
        if (!isOriginal && sum.sum() != span.sum)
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
  std::span<const Stretch> spans;
  size_t originals;  // of spans, the first ones, to compare with original
  std::string_view original;
  Look seen = Look::asExpected;
  Thread thread;

  static void read(void* self) {
    auto* r = static_cast<Reader*>(self);
    char buffer[readBackPiece];
    r->seen = readSpans(r->fd, r->spans, r->originals, r->original, buffer, sizeof buffer);
  }
};

}  // namespace

std::span<char> ReadBack::reserveBuffer(size_t size) {
  room_ = std::min(readBackPiece, size);
  if (room_ <= bufferInPlace)
    return {small_, room_};
  large_ = allocateBytes(room_);
  if (large_ == nullptr)
    room_ = 0;
  return {large_.get(), room_};
}

bool ReadBack::reserve(size_t unchanged, size_t stretches) {
  VELM_CHECK(count_ == 0);
  size_t spans = unchanged / spanMax + 1;
  if (stretches > SIZE_MAX / sizeof(Stretch) - spans)
    return false;
  spans += stretches;
  if (spans <= fewSpans)
    return true;
  // Had as the stretches come: most of it may never be.
  many_ = allocateBytes(spans * sizeof(Stretch), Pages::asWritten);
  spansRoom_ = many_ != nullptr ? spans : fewSpans;
  return many_ != nullptr;
}

bool ReadBack::add(const Stretch& s) {
  VELM_CHECK(s.size > 0 && (count_ == 0 || s.at == end()));
  auto* spans = many_ != nullptr ? reinterpret_cast<Stretch*>(many_.get()) : few_;
  // The unchanged start, once the first stretch tells where it ends,
  // in spans of at most spanMax that can be shared out.
  size_t more = 1 + (count_ == 0 ? (s.at + spanMax - 1) / spanMax : 0);
  // Nothing is had once the file is being written: reserve() made room.
  VELM_CHECK(spansRoom_ - count_ >= more);
  if (spansRoom_ - count_ < more)
    return false;
  if (count_ == 0) {
    for (size_t at = 0; at < s.at; at += spanMax)
      spans[count_++] = {at, std::min(spanMax, s.at - at), 0};
    originals_ = count_;
  }
  spans[count_++] = s;
  end_ = s.at + s.size;
  return true;
}

Look ReadBack::check(int fd, std::string_view original) const {
  std::span<const Stretch> spans(this->spans(), count_);
  VELM_CHECK(spans.empty() || room_ != 0);  // reserveBuffer() came first
  char* buffer = large_ != nullptr ? large_.get() : small_;
  // The spans cover the file from its first byte to its last, once; the
  // unchanged ones lie within the original.
  for (size_t i = 0; i < spans.size(); ++i)
    VELM_CHECK(spans[i].at == (i == 0 ? 0 : spans[i - 1].at + spans[i - 1].size) &&
               (i >= originals_ || spans[i].at + spans[i].size <= original.size()));
  // Group g takes the spans that begin in its share of the bytes: in
  // order, each span once.
  unsigned groups = end_ < readBackThreadsFrom ? 1 : std::min(readers, usableCpus());
  size_t share = end_ / groups + 1;
  std::array<Reader, readers> group;
  size_t taken = 0;
  for (unsigned g = 0; g < groups; ++g) {
    size_t n = 0;
    while (taken + n < spans.size() && spans[taken + n].at / share == g)
      ++n;
    group[g].fd = fd;
    group[g].spans = spans.subspan(taken, n);
    group[g].originals = std::min(n, originals_ - std::min(originals_, taken));
    group[g].original = original;
    taken += n;
  }
  VELM_CHECK(taken == spans.size());
  // A reader that cannot start leaves its group to the caller.
  auto readAlone = [&](const Reader& r) {
    return readSpans(fd, r.spans, r.originals, original, buffer, room_);
  };
  for (unsigned g = 1; g < groups; ++g)
    if (!group[g].thread.start(&Reader::read, &group[g]))
      group[g].seen = readAlone(group[g]);
  group[0].seen = readAlone(group[0]);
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
  const Stretch whole[] = {{from, original.size() - from, 0}};
  size_t room = std::min(readBackPiece, original.size() - from);
  Bytes buffer = allocateBytes(room);
  return buffer == nullptr ? Look::failed : readSpans(fd, whole, 1, original, buffer.get(), room);
}
