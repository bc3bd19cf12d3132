/*
 * Keeps one count per client and one window for them all, and decides each request under the
 * mutex.
 */
#include "internal/auth/rate_limiter.h"

#include <utility>

namespace tw::auth {

RateLimiter::RateLimiter(int64_t rps)
    : RateLimiter(rps, [] { return std::chrono::steady_clock::now(); }) {}

// The clock parameter is already moved from when lastReset is set, so the member must be called
// through this->.
RateLimiter::RateLimiter(int64_t rps, Clock clock)
    : rps(rps), clock(std::move(clock)), lastReset(this->clock()) {}

bool RateLimiter::Allow(const std::string& client) {
  std::lock_guard lock(mu);
  const auto now = clock();
  if (now - lastReset > std::chrono::seconds(1)) {
    clientReqs.clear();
    lastReset = now;
  }
  auto it = clientReqs.find(client);
  const int64_t count = it == clientReqs.end() ? 0 : it->second;
  if (count >= rps) return false;
  if (it == clientReqs.end()) {
    clientReqs.emplace(client, 1);
  } else {
    it->second = count + 1;
  }
  return true;
}

}  // namespace tw::auth
