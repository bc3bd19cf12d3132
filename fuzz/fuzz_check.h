#pragma once
// The oracle of the fuzz targets: a property that does not hold is reported with its text and
// ends the process with abort(), which libFuzzer (and the replay runner's test) counts as a crash
// and keeps the input for.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tw::fuzz {

[[noreturn]] inline void Violated(const char* file, int line, std::string_view what) {
  std::fprintf(stderr, "%s:%d: property violated: %.*s\n", file, line,
               static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace tw::fuzz

// Checks `cond` in every build type (fuzz targets are built optimised, where assert() is gone).
#define TW_FUZZ_CHECK(cond)                                       \
  do {                                                            \
    if (!(cond)) ::tw::fuzz::Violated(__FILE__, __LINE__, #cond); \
  } while (0)
#define TW_FUZZ_CHECK_MSG(cond, msg)                              \
  do {                                                            \
    if (!(cond)) ::tw::fuzz::Violated(__FILE__, __LINE__, (msg)); \
  } while (0)
