#include "internal/storage/download_limiter.h"

#include <fmt/format.h>

namespace tw::storage {

std::optional<DownloadLimiter::Slot> DownloadLimiter::TryAcquire() {
  std::lock_guard lock(mu_);
  if (inUse_ >= max_ || !waiters_.empty()) return std::nullopt;
  ++inUse_;
  return Slot(this);
}

DownloadLimiter::Ticket DownloadLimiter::Enqueue(Run run,
                                                 const std::function<void(int64_t)>& queued) {
  std::unique_lock lock(mu_);
  if (max_ <= 0) return {};
  const uint64_t id = nextId_++;
  if (inUse_ < max_ && waiters_.empty()) {
    ++inUse_;
    lock.unlock();
    run(Slot(this));
    return {id, 0};
  }
  if (static_cast<int64_t>(waiters_.size()) >= maxQueued_) return {};
  waiters_.push_back({id, std::move(run)});
  const auto position = static_cast<int64_t>(waiters_.size());
  if (queued) queued(position);
  return {id, position};
}

bool DownloadLimiter::Withdraw(uint64_t id) {
  Run run;
  {
    std::lock_guard lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        run = std::move(it->run);
        waiters_.erase(it);
        break;
      }
    }
  }
  if (!run) return false;
  run(std::nullopt);
  return true;
}

void DownloadLimiter::release() {
  Run next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      --inUse_;
      return;
    }
    // The slot passes straight to the first waiter.
    next = std::move(waiters_.front().run);
    waiters_.pop_front();
  }
  next(Slot(this));
}

int64_t DownloadLimiter::InUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

int64_t DownloadLimiter::Queued() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(waiters_.size());
}

std::string DownloadLimiter::RefusalMessage() const {
  return fmt::format("too many model downloads in progress (at most {} at a time); try again later",
                     max_);
}

}  // namespace tw::storage
