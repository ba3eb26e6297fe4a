// Checks of the code's own contracts: on in the builds of the tests and
// the fuzzers (VELM_CHECKS, set by CMakeLists.txt), off in the velm that
// users install, since some of them sit on the pass's hot path or cost a
// scan. Not assert(): NDEBUG, which optimised builds set, would take the
// checks out of the very builds that are there to run them.
#pragma once

#if defined(VELM_CHECKS)
#include <cstdio>
#include <cstdlib>

// Says which check failed, and where, and ends the process at once.
[[noreturn]] inline void failedCheck(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

#define VELM_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : failedCheck(#condition, __FILE__, __LINE__))
#else
// Not evaluated, but still compiled: a check that no longer compiles
// shows in every build.
#define VELM_CHECK(condition) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif
