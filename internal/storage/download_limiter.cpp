#include "internal/storage/download_limiter.h"

#include <fmt/format.h>

namespace tw::storage {

std::optional<DownloadLimiter::Slot> DownloadLimiter::TryAcquire() {
  std::lock_guard lock(mu_);
  if (inUse_ >= max_) return std::nullopt;
  ++inUse_;
  return Slot(this);
}

void DownloadLimiter::release() {
  std::lock_guard lock(mu_);
  --inUse_;
}

int64_t DownloadLimiter::InUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

std::string DownloadLimiter::RefusalMessage() const {
  return fmt::format("too many model downloads in progress (at most {} at a time); try again later",
                     max_);
}

}  // namespace tw::storage
