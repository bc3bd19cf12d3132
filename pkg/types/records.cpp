#include "pkg/types/records.h"

#include <fmt/format.h>

namespace tw::types {

std::string APIError::Error() const {
  return fmt::format("API Error ({} {}): {}", Code, Status, Message);
}

void UsageMetrics::Add(const UsageMetrics& other) {
  PromptTokens += other.PromptTokens;
  CompletionTokens += other.CompletionTokens;
  TotalTokens += other.TotalTokens;
  if (other.CachedTokens) CachedTokens = CachedTokens.value_or(0) + *other.CachedTokens;
}

}  // namespace tw::types
