#include "pkg/types/records.h"

#include <fmt/format.h>

namespace tw::types {

std::string APIError::Error() const {
  return fmt::format("API Error ({} {}): {}", Code, Status, Message);
}

}  // namespace tw::types
