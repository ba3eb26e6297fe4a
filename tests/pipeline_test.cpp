#include "pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "checksum.h"
#include "conversion.h"
#include "line_by_line.h"
#include "line_rules.h"
#include "map_rules.h"

namespace {

constexpr Direction toInfo = Direction::toInfo, toText = Direction::toText;

// Runs body on a thread of its own and ends the whole run if it has not
// returned after a generous while: converters that are never woken
// would otherwise hold the suite until ctest gives up on it.
template <class Body>
void finishes(const char* what, Body body) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    std::fprintf(stderr, "%s: still running after 60 s, the pipeline hangs\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  done.get();
}

// Keeps what it is given to write, and says stop on put number stopAt
// (never when 0); a put after that is counted apart, since nothing may
// follow a stop. Every stretch must come with its own sum; the bytes
// it says to leave in place are kept apart, for the caller to hold to
// the input's own before the first change.
// Stretches that point into the input are its bytes verbatim, which may
// be of any size; the others come from a window and must fit in one.
struct Collect final : Sink {
  explicit Collect(size_t stopAt = 0, std::string_view input = {}) : stopAt(stopAt), input(input) {}
  bool put(std::string_view stretch, uint64_t sum, size_t same) override {
    if (stopped) {
      ++afterStop;
      return false;
    }
    wrongSums += sum != Checksum::of(stretch);
    left += stretch.substr(0, same);
    got += stretch.substr(same);
    bool verbatim = !input.empty() && stretch.data() >= input.data() &&
                    stretch.data() + stretch.size() <= input.data() + input.size();
    verbatims += verbatim;
    if (!verbatim)
      largest = std::max(largest, stretch.size());
    stopped = ++puts == stopAt;
    return !stopped;
  }
  size_t stopAt;
  std::string_view input;
  std::string got, left;
  size_t puts = 0, largest = 0, afterStop = 0, verbatims = 0, wrongSums = 0;
  bool stopped = false;
};

const std::string fields(infoFields);

// Lines that neither direction changes: menu lines of types other than
// i, one of them long, so that the unchanged prefix spans slices and
// windows. Cut one byte in, the first line reads as an info line; cut
// just past its first TAB (byte 6), as text.
const std::string menus =
    "1info\t/sel\thost\t70\r\n0Doc\t/d\th\t 70 \n1" + std::string(100, 'm') + "\t/m\th\t70\t+\n";

const std::vector<std::string>& fixtures() {
  static const std::vector<std::string> all = {
      // CR LF pairs, of text and of menu lines, from the first byte on.
      "Welcome\r\n\r\n1Link\t/sel\thost\t70\r\nBye\r\n" + menus + "iDone" + fields + "\r\n",
      // TABs to expand, after UTF-8 characters too.
      menus + "a\tb\tc\n\t\t\t\n\tx\ty\tz\ncaf\xc3\xa9\tcr\xc3\xa8me\n" + std::string(20, '\t') + "\n",
      // A text table with a word for a port, text of type i among it, and
      // ports that are not numbers.
      menus + "Name\tSize\tOwner\tDate\niName\tSize\tOwner\tDate\n1Link\t/s\th\t+70\n1Link\t/s\th\t7 0\n",
      // Long lines that span many slices and windows, in both directions.
      menus + std::string(200, 'x') + "\t|\n" + "i" + std::string(150, 'y') + fields + "\n" + "1" +
          std::string(150, 'z') + "\t/\th\t70\r\n" + std::string(100, 'w') + "\n",
      // A last line without LF, in each direction.
      menus + "text\nlast line without LF",
      menus + "text\niBye" + fields,
      menus + "x\r",
      "",
      // Info lines to deconstruct, an old one of more fields among them.
      menus + "iWelcome" + fields + "\ni" + fields + "\niOld\tfour\tfields\there\n1M\t/\th\t70\niBye\t!" + fields,
      // Built already: nothing changes, the whole input is unchanged.
      menus + "iBuilt" + fields + "\n1M\t/\th\t70\n",
      // Titles, directives kept, the lines that shape the listing of a
      // lone "*" in another slice, lines mended, and the lone "." that
      // ends the menu with the blank lines after it, which stay whatever
      // slice they fall in.
      "!Title\r\n-x\n:png=g\n" + menus + "# note\n=inc\n*\n!later\n.\nmid\ni\t\th\t70\r\n\t\t\t\tart\n.\r\n\n  \r\n\n",
  };
  return all;
}

// Prefixes the caller may leave where they are: none, ones that end
// inside a line, one that ends in the middle of a slice, and the whole
// of firstChange.
std::set<size_t> unchangedPrefixes(std::string_view in, Direction direction, size_t slice) {
  size_t first = firstChange(in, direction, ListingSearch(in));
  std::set<size_t> at = {0, 1, 6, first};
  if (slice > 1)
    at.insert((first / 2 / slice) * slice + slice / 2);
  std::erase_if(at, [&](size_t u) { return u > first; });
  return at;
}

// Where two outputs part, with a little of each from there: the
// fixtures are too long to print whole. Empty when they agree.
std::string difference(std::string_view got, std::string_view want) {
  if (got == want)
    return {};
  size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  return "from byte " + std::to_string(at) + " got " + testing::PrintToString(got.substr(at, 24)) + " (" +
         std::to_string(got.size()) + " bytes), want " + testing::PrintToString(want.substr(at, 24)) + " (" +
         std::to_string(want.size()) + " bytes)";
}

struct Case {
  size_t fixture;
  Direction direction;
  PipelineShape shape;
  size_t unchanged;
};

// What is wrong with one run of the table, or nothing.
std::string failureOf(const Case& c, std::string_view expect) {
  const std::string& in = fixtures()[c.fixture];
  Collect sink(0, in);
  const ListingSearch listing(in);
  Pipeline pipeline(in, c.direction, listing, c.shape);
  // Converting alone, through a window of the shape's size.
  std::string window(c.shape.windowSize, '\0');
  size_t most = pipeline.mostStretches(c.unchanged, window.size());
  bool ok = pipeline.drain(c.unchanged, window, sink);
  std::string wrong = difference(sink.got, expect.substr(c.unchanged));
  if (!ok)
    wrong += " drain said the sink stopped it";
  // What the proof made room for before the first write.
  if (sink.puts > most)
    wrong += " " + std::to_string(sink.puts) + " stretches, beyond the most said, " + std::to_string(most);
  if (sink.largest > c.shape.windowSize)
    wrong += " a put of " + std::to_string(sink.largest) + " bytes";
  if (sink.wrongSums != 0)
    wrong += " " + std::to_string(sink.wrongSums) + " stretches with a wrong sum";
  if (sink.left != in.substr(c.unchanged - sink.left.size(), sink.left.size()))
    wrong += " bytes left in place that are not the input's";
  if (wrong.empty())
    return wrong;
  return "fixture " + std::to_string(c.fixture) + (c.direction == toInfo ? " to info" : " to text") +
         " converters " + std::to_string(c.shape.converters) + " slice " + std::to_string(c.shape.sliceSize) +
         " window " + std::to_string(c.shape.windowSize) + " unchanged " + std::to_string(c.unchanged) +
         " of " + std::to_string(firstChange(in, c.direction, ListingSearch(in))) + ": " + wrong;
}

// Every case runs, and the failures are listed one a line at the end.
// A window of a byte costs a hand-over between threads per byte, mostly
// spent waiting for a wake-up: the cases run side by side.
TEST(Pipeline, GivesTheReferenceBytesForEveryShape) {
  finishes("the table", [] {
    std::vector<std::string> expect[2];
    std::vector<Case> cases;
    for (size_t f = 0; f < fixtures().size(); ++f) {
      const std::string& in = fixtures()[f];
      for (Direction direction : {toInfo, toText}) {
        expect[direction == toText].push_back(convertLineByLine(in, direction));
        for (unsigned converters : {0u, 1u, 2u, 3u})
          for (size_t slice : {size_t{1}, size_t{7}, size_t{64}})
            for (size_t window : {size_t{1}, size_t{5}, size_t{4096}})
              for (size_t unchanged : unchangedPrefixes(in, direction, slice))
                cases.push_back({f, direction, {converters, slice, window}, unchanged});
      }
    }
    std::atomic<size_t> next = 0;
    std::mutex m;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    for (int w = 0; w < 32; ++w)
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < cases.size();) {
          const Case& c = cases[i];
          std::string wrong = failureOf(c, expect[c.direction == toText][c.fixture]);
          if (!wrong.empty()) {
            std::lock_guard hold(m);
            failures.push_back(std::move(wrong));
          }
        }
      });
    for (std::thread& t : workers)
      t.join();
    std::sort(failures.begin(), failures.end());
    std::string shown;
    for (size_t i = 0; i < std::min<size_t>(failures.size(), 30); ++i)
      shown += failures[i] + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases.size() << " cases fail:\n" << shown;
  });
}

// Most of a long line goes to the sink straight from the input, not
// through a window: a text line with a TAB in its middle, a menu line to
// copy, an info line to turn back into text.
TEST(Pipeline, LongLinesSkipTheWindow) {
  finishes("long verbatim stretches", [] {
    const std::string text(10000, 'x'),
        in = text + "\t" + text + "\n1" + text + "\t/\th\t70\ni" + text + fields + "\n";
    for (Direction direction : {toInfo, toText})
      for (unsigned converters : {0u, 2u}) {
        Collect sink(0, in);
        std::string window(64, '\0');
        ASSERT_TRUE(Pipeline(in, direction, ListingSearch(in), {converters, 4096, 64}).drain(0, window, sink));
        EXPECT_EQ(sink.got, convertLineByLine(in, direction)) << converters;
        EXPECT_GE(sink.verbatims, direction == toInfo ? 3u : 2u) << converters;
        EXPECT_LE(sink.largest, 64u) << converters;
      }
  });
}

// A sink that fails after some windows: drain says so at once, nothing
// more reaches the sink, and the converters, some of them waiting for a
// window back, are stopped and joined when the pipeline goes.
TEST(Pipeline, StopsWhenTheSinkSaysStop) {
  finishes("a stopped drain", [] {
    std::string in;
    for (int i = 0; i < 12; ++i)
      in += "1M\t/\th\t70\n" + std::string(i * 5, 'x') + "\tline\r\niNote" + fields + "\n";
    const ListingSearch listing(in);
    for (Direction direction : {toInfo, toText}) {
      const std::string expect = convertLineByLine(in, direction);
      for (PipelineShape shape : {PipelineShape{0, 7, 5}, PipelineShape{1, 64, 5}, PipelineShape{2, 7, 5},
                                  PipelineShape{3, 64, 1}, PipelineShape{3, 1, 64}})
        for (size_t unchanged : {size_t{0}, firstChange(in, direction, listing)}) {
          std::string window(shape.windowSize, '\0');
          Collect all;
          ASSERT_TRUE(Pipeline(in, direction, listing, shape).drain(unchanged, window, all));
          ASSERT_EQ(all.got, expect.substr(unchanged));
          ASSERT_GT(all.puts, 4u);
          for (size_t stopAt : {size_t{1}, size_t{2}, all.puts / 2, all.puts}) {
            Collect sink(stopAt);
            {
              Pipeline pipeline(in, direction, listing, shape);
              EXPECT_FALSE(pipeline.drain(unchanged, window, sink)) << shape.converters << " " << stopAt;
            }
            EXPECT_EQ(sink.puts, stopAt) << shape.converters << " " << stopAt;
            EXPECT_EQ(sink.afterStop, 0u) << shape.converters << " " << stopAt;
            EXPECT_EQ(sink.got, expect.substr(unchanged, sink.got.size()))
                << shape.converters << " " << stopAt;
          }
        }
    }
  });
}

// The rewrite drops a pipeline it never drains when nothing changes:
// the converters, waiting for windows nobody will give back or not even
// started yet, must stop.
TEST(Pipeline, ComesDownWithoutADrain) {
  finishes("a pipeline dropped undrained", [] {
    std::string in;
    for (int i = 0; i < 200; ++i)
      in += "text line " + std::to_string(i) + "\t\r\n1M\t/\th\t70\n";
    const ListingSearch listing(in);
    for (Direction direction : {toInfo, toText})
      for (PipelineShape shape : {PipelineShape{1, 1, 1}, PipelineShape{3, 7, 5}, PipelineShape{3, 64, 4096},
                                  PipelineShape{2, 1 << 20, 1 << 20}, PipelineShape{0, 64, 5}}) {
        Pipeline undrained(in, direction, listing, shape);
        // Long enough for every converter to fill its windows and wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    // Dropped at once, before the converters have begun.
    for (int round = 0; round < 100; ++round)
      Pipeline(in, toInfo, listing, {3, 7, 5});
  });
}

#if defined(__SANITIZE_THREAD__)
#define VELM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELM_TSAN 1
#endif
#endif

// Converters that cannot start, none of them or only the first few: the
// caller converts alone, and the bytes are the same. In a child whose
// user may run only so many threads; as root, a user id nobody else
// runs as, since the limit does not bind root.
TEST(Pipeline, ConvertsAloneWhenConvertersCannotStart) {
#ifdef VELM_TSAN
  GTEST_SKIP() << "ThreadSanitizer does not start threads after a fork";
#else
  finishes("converters that cannot start", [] {
    const std::string& in = fixtures()[3];
    for (unsigned started : {0u, 1u, 2u}) {
      if (started > 0 && geteuid() != 0)
        GTEST_SKIP() << "only root can run as a user without processes";
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const uid_t alone = 64999;
        if (geteuid() == 0 && (setresgid(alone, alone, alone) != 0 || setresuid(alone, alone, alone) != 0))
          _exit(10);
        rlimit limit{1 + started, 1 + started};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0)
          _exit(11);
        if (started == 0) {
          try {
            std::thread([] {}).join();
            _exit(12);  // the limit is not in force: the case would test nothing
          } catch (const std::system_error&) {
          }
        }
        for (Direction direction : {toInfo, toText}) {
          size_t unchanged = firstChange(in, direction, ListingSearch(in));
          Collect sink;
          std::string window(5, '\0');
          if (!Pipeline(in, direction, ListingSearch(in), {3, 7, 5}).drain(unchanged, window, sink))
            _exit(1);
          if (sink.got != convertLineByLine(in, direction).substr(unchanged))
            _exit(2);
        }
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      // 1: drain failed, 2: wrong bytes, 10 to 12: the limit could not be set.
      EXPECT_EQ(WEXITSTATUS(status), 0) << started << " converters started";
    }
  });
#endif
}

}  // namespace
