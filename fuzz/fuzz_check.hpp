// Assertions of the fuzz targets. They stay active in every build type
// (NDEBUG does not remove them) and abort, which libFuzzer and the replay
// driver both report as a failure with the offending input.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_fail(const char* what,
                                   const char* file = __builtin_FILE(),
                                   int line = __builtin_LINE()) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : fuzz_fail(#condition, __FILE__, __LINE__))
