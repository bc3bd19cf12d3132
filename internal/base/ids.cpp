#include "internal/base/ids.h"

#include <chrono>

namespace tw {

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NewID(std::string_view prefix) {
  std::string id(prefix);
  id += std::to_string(UnixNanos());
  return id;
}

}  // namespace tw
