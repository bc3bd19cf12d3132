#pragma once
// Small shared helpers: identifiers and the token estimate.

#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// Nanoseconds since the Unix epoch on the wall clock.
int64_t UnixNanos();

// prefix + the current time as nanoseconds since the Unix epoch ("chatcmpl-tw-1741..." etc.).
std::string NewID(std::string_view prefix);
// prefix + `unixNanos` in decimal: the ID NewID makes at that time.
std::string IDAt(std::string_view prefix, int64_t unixNanos);

// The token estimate used everywhere: the byte length divided by 4, rounded down.
inline int64_t EstimateTokens(std::string_view text) {
  return static_cast<int64_t>(text.size() / 4);
}

}  // namespace tw
