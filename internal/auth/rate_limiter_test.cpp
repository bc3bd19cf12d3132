#include "internal/auth/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tw::auth {
namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  RateLimiter::Clock fn() {
    return [this] { return now; };
  }
};

int allowN(RateLimiter& rl, const std::string& client, int n) {
  int allowed = 0;
  for (int i = 0; i < n; ++i) allowed += rl.Allow(client) ? 1 : 0;
  return allowed;
}

TEST(RateLimiterTest, LimitsEachClientWithinTheWindow) {
  FakeClock clock;
  RateLimiter rl(100, clock.fn());
  EXPECT_EQ(allowN(rl, "127.0.0.1:5000", 100), 100);
  EXPECT_FALSE(rl.Allow("127.0.0.1:5000"));  // the 101st
  EXPECT_FALSE(rl.Allow("127.0.0.1:5000"));
  // Another connection of the same host is another client.
  EXPECT_TRUE(rl.Allow("127.0.0.1:5001"));
  EXPECT_EQ(allowN(rl, "10.0.0.2:80", 100), 100);
}

TEST(RateLimiterTest, WindowResetsOnlyAfterMoreThanOneSecond) {
  FakeClock clock;
  RateLimiter rl(3, clock.fn());
  EXPECT_EQ(allowN(rl, "a", 5), 3);

  clock.now += 1s;  // exactly one second: same window
  EXPECT_FALSE(rl.Allow("a"));

  clock.now += 1ns;  // strictly more: every count starts again
  EXPECT_EQ(allowN(rl, "a", 5), 3);
}

TEST(RateLimiterTest, WindowIsGlobalAndStartsAtTheResettingRequest) {
  FakeClock clock;
  RateLimiter rl(2, clock.fn());
  clock.now += 1500ms;  // first request after construction + 1.5 s resets; window starts here
  EXPECT_EQ(allowN(rl, "a", 3), 2);
  clock.now += 900ms;
  EXPECT_EQ(allowN(rl, "b", 3), 2);
  EXPECT_FALSE(rl.Allow("a"));
  clock.now += 100ms;  // exactly 1 s after the reset
  EXPECT_FALSE(rl.Allow("a"));
  EXPECT_FALSE(rl.Allow("b"));
  clock.now += 1ms;  // both clients start again, though b filled its quota only 0.1 s ago
  EXPECT_TRUE(rl.Allow("a"));
  EXPECT_TRUE(rl.Allow("b"));
}

TEST(RateLimiterTest, NonPositiveLimitRefusesEverything) {
  for (int64_t rps : {0, -1}) {
    FakeClock clock;
    RateLimiter rl(rps, clock.fn());
    EXPECT_FALSE(rl.Allow("a")) << rps;
    clock.now += 5s;
    EXPECT_FALSE(rl.Allow("a")) << rps;
    EXPECT_FALSE(rl.Allow("")) << rps;
  }
}

TEST(RateLimiterTest, RealClockConstructor) {
  RateLimiter rl(1);
  EXPECT_TRUE(rl.Allow("a"));
  EXPECT_FALSE(rl.Allow("a"));
}

}  // namespace
}  // namespace tw::auth
