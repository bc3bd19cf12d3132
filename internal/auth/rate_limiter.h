#pragma once
// RateLimiter: at most `rps` requests per client string in one global window. The window
// restarts (every client's count back to 0) at the first request that arrives strictly more
// than one second after the previous restart, measured on the monotonic clock.
//
// Thread safety: Allow may be called from any number of threads at once. `mu` guards the
// per-client counts and the window start; each call holds it for the whole check-and-count, so
// the clock is also read under it, one call at a time. `rps` and the clock are fixed at
// construction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tw::auth {

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The window starts now. rps <= 0 refuses every request.
  explicit RateLimiter(int64_t rps);
  // The same with another monotonic clock (tests).
  RateLimiter(int64_t rps, Clock clock);

  // Whether `client` may make another request in the current window; an allowed request is
  // counted, a refused one is not.
  bool Allow(const std::string& client);

 private:
  int64_t rps;
  Clock clock;
  std::unordered_map<std::string, int64_t> clientReqs;
  std::chrono::steady_clock::time_point lastReset;
  std::mutex mu;
};

}  // namespace tw::auth
