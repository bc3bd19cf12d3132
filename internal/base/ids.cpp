/*
 * Makes IDs by appending a wall-clock reading to a prefix, so two IDs with the same prefix differ
 * only if their readings do.
 */
#include "internal/base/ids.h"

#include <charconv>
#include <chrono>

namespace tw {

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NewID(std::string_view prefix) { return IDAt(prefix, UnixNanos()); }

std::string IDAt(std::string_view prefix, int64_t unixNanos) {
  // An int64_t needs at most 20 characters, sign included, so to_chars always fits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, unixNanos).ptr;
  std::string id;
  id.reserve(prefix.size() + static_cast<size_t>(end - digits));
  id.append(prefix).append(digits, end);
  return id;
}

}  // namespace tw
