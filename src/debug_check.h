// Checks of the code's own contracts, made in Debug builds only. Not
// plain assert(): a distribution's build (-O2 without NDEBUG) would keep
// it, and some of these sit on the pass's hot path or cost a scan.
#pragma once

#if defined(VELM_CHECKS)
#include <cassert>
#define VELM_CHECK(condition) assert(condition)
#else
#define VELM_CHECK(condition) static_cast<void>(0)
#endif
