// A contract of the library broken on purpose, for showing that a build
// checks the code's own contracts: a drain told that more of the input
// stays in place than firstChange allows. The test build stops on it
// (contract_test.cpp), and so does the fuzz build (fuzz/contract_check.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "line_rules.h"
#include "map_rules.h"
#include "pipeline.h"

inline void drainPastTheFirstChange() {
  struct Discard final : Sink {
    bool put(std::string_view, uint64_t, size_t) override { return true; }
  };
  const std::string_view in = "text\n";  // its first change is at byte 0
  Discard sink;
  char window[64];
  Pipeline(in, Direction::toInfo, ListingSearch(in), shapeFor(in.size())).drain(1, window, sink);
}
