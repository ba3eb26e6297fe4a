#include "pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conversion.h"
#include "line_by_line.h"
#include "line_rules.h"

namespace {

constexpr Direction build_ = Direction::build, deconstruct_ = Direction::deconstruct;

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

// Keeps what it is given, and says stop on put number stopAt (never
// when 0); a put after that is counted apart, since nothing may follow
// a stop.
struct Collect final : Sink {
  explicit Collect(size_t stopAt = 0) : stopAt(stopAt) {}
  bool put(std::string_view bytes) override {
    if (stopped) {
      ++afterStop;
      return false;
    }
    bytes_ += bytes;
    largest = std::max(largest, bytes.size());
    stopped = ++puts == stopAt;
    return !stopped;
  }
  size_t stopAt;
  std::string bytes_;
  size_t puts = 0, largest = 0, afterStop = 0;
  bool stopped = false;
};

const std::string sfx(infoSuffix);

// Lines that neither direction changes: menu lines of types other than
// i, one of them long, so that the unchanged prefix spans slices and
// windows. The first line's first TAB is at byte 5.
const std::string menus = "1Link\t/sel\thost\t70\r\n0Doc\t/d\th\t 70 \n" + ("1" + std::string(150, 'm')) +
                          "\t/m\th\t70\t+\n";

const std::vector<std::string>& fixtures() {
  static const std::vector<std::string> all = {
      // CR LF pairs, of text and of menu lines, from the first byte on.
      "Welcome\r\n\r\n1Link\t/sel\thost\t70\r\nBye\r\n" + menus + "iDone" + sfx + "\r\n",
      // TABs to expand, after UTF-8 characters too.
      menus + "a\tb\tc\n\t\t\t\n\tx\ty\tz\ncaf\xc3\xa9\tcr\xc3\xa8me\n" + std::string(70, '\t') + "\n",
      // A text table with a word for a port, text of type i among it, and
      // ports that are not numbers.
      menus + "Name\tSize\tOwner\tDate\niName\tSize\tOwner\tDate\n1Link\t/s\th\t+70\n1Link\t/s\th\t7 0\n",
      // Long lines that span many slices and windows, in both directions.
      menus + std::string(400, 'x') + "\t|\n" + "i" + std::string(300, 'y') + sfx + "\n" + "1" +
          std::string(300, 'z') + "\t/\th\t70\r\n" + std::string(200, 'w') + "\n",
      // A last line without LF, in each direction.
      menus + "text\nlast line without LF",
      menus + "text\niBye" + sfx,
      menus + "x\r",
      "",
      // Info lines to deconstruct, an old one of more fields among them.
      menus + "iWelcome" + sfx + "\ni" + sfx + "\niOld\tfour\tfields\there\n1M\t/\th\t70\niBye\t!" + sfx,
      // Built already: nothing changes, the whole input is unchanged.
      menus + "iBuilt" + sfx + "\n1M\t/\th\t70\n",
  };
  return all;
}

// Prefixes the caller may leave where they are: none, ones that end
// inside a line (one byte in, just past the first TAB), one that ends
// in the middle of a slice, and the whole of firstChange.
std::set<size_t> unchangedPrefixes(std::string_view in, Direction direction, size_t slice) {
  size_t first = firstChange(in, direction);
  std::set<size_t> at = {0, 1, 6, first};
  if (slice > 1)
    at.insert((first / 2 / slice) * slice + slice / 2);
  std::erase_if(at, [&](size_t u) { return u > first; });
  return at;
}

TEST(Pipeline, GivesTheReferenceBytesForEveryShape) {
  finishes("the table", [] {
    for (const std::string& in : fixtures()) {
      for (Direction direction : {build_, deconstruct_}) {
        const std::string expect = convertLineByLine(in, direction);
        for (unsigned converters : {0u, 1u, 2u, 3u})
          for (size_t slice : {size_t{1}, size_t{7}, size_t{64}})
            for (size_t window : {size_t{1}, size_t{5}, size_t{4096}})
              for (size_t unchanged : unchangedPrefixes(in, direction, slice)) {
                Collect sink;
                bool ok = Pipeline(in, direction, {converters, slice, window}).drain(unchanged, sink);
                auto where = [&] {
                  return testing::Message() << (direction == build_ ? "build" : "deconstruct") << " converters "
                                            << converters << " slice " << slice << " window " << window
                                            << " unchanged " << unchanged << " of "
                                            << firstChange(in, direction) << " in "
                                            << testing::PrintToString(in);
                };
                ASSERT_TRUE(ok) << where();
                ASSERT_EQ(sink.bytes_, expect.substr(unchanged)) << where();
                ASSERT_LE(sink.largest, window) << where();
              }
      }
    }
  });
}

// A sink that fails after some windows: drain says so at once, nothing
// more reaches the sink, and the converters, some of them waiting for a
// window back, are stopped and joined when the pipeline goes.
TEST(Pipeline, StopsWhenTheSinkSaysStop) {
  finishes("a stopped drain", [] {
    std::string in;
    for (int i = 0; i < 40; ++i)
      in += "1M\t/\th\t70\n" + std::string(i * 7, 'x') + "\tline\r\n";
    for (Direction direction : {build_, deconstruct_}) {
      const std::string expect = convertLineByLine(in, direction);
      for (PipelineShape shape : {PipelineShape{0, 7, 5}, PipelineShape{1, 64, 5}, PipelineShape{2, 7, 5},
                                  PipelineShape{3, 64, 1}, PipelineShape{3, 1, 64}})
        for (size_t unchanged : {size_t{0}, size_t{3}}) {
          ASSERT_LE(unchanged, firstChange(in, direction));
          Collect all;
          ASSERT_TRUE(Pipeline(in, direction, shape).drain(unchanged, all));
          ASSERT_EQ(all.bytes_, expect.substr(unchanged));
          ASSERT_GT(all.puts, 4u);
          for (size_t stopAt : {size_t{1}, size_t{2}, all.puts / 2, all.puts}) {
            Collect sink(stopAt);
            {
              Pipeline pipeline(in, direction, shape);
              EXPECT_FALSE(pipeline.drain(unchanged, sink)) << shape.converters << " " << stopAt;
            }
            EXPECT_EQ(sink.puts, stopAt) << shape.converters << " " << stopAt;
            EXPECT_EQ(sink.afterStop, 0u) << shape.converters << " " << stopAt;
            EXPECT_EQ(sink.bytes_, expect.substr(unchanged, sink.bytes_.size()))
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
    for (Direction direction : {build_, deconstruct_})
      for (PipelineShape shape : {PipelineShape{1, 1, 1}, PipelineShape{3, 7, 5}, PipelineShape{3, 64, 4096},
                                  PipelineShape{2, 1 << 20, 1 << 20}, PipelineShape{0, 64, 5}}) {
        Pipeline undrained(in, direction, shape);
        // Long enough for every converter to fill its windows and wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    // Dropped at once, before the converters have begun.
    for (int round = 0; round < 100; ++round)
      Pipeline(in, build_, {3, 7, 5});
    // And a drained one still works after all that.
    Collect sink;
    ASSERT_TRUE(Pipeline(in, build_, {3, 7, 5}).drain(0, sink));
    EXPECT_EQ(sink.bytes_, convertLineByLine(in, build_));
  });
}

}  // namespace
