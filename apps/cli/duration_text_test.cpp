/*
 * Pins the duration text at its edges: halves, unit changes, negative ages and the int64 limits.
 * The age cases run the whole chain from two timestamps, while the others call the formatting,
 * subtraction or rounding step directly.
 */
#include "apps/cli/duration_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace tw::cli {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kS = 1000000000;

TEST(DurationTextTest, AgeRoundsToNearestSecondHalvesAwayFromZero) {
  struct Case {
    int64_t ageNanos;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {499 * kMs, "0s"},
      {500 * kMs, "1s"},
      {45 * kS, "45s"},
      {90 * kS + 400 * kMs, "1m30s"},
      {90 * kS + 500 * kMs, "1m31s"},
      {125 * kS, "2m5s"},
      {60 * kS, "1m0s"},
      {3605 * kS, "1h0m5s"},
      {(26 * 3600 + 180) * kS, "26h3m0s"},
      {3599 * kS + 500 * kMs, "1h0m0s"},
      {-5 * kS, "-5s"},
      {-(90 * kS + 500 * kMs), "-1m31s"},
      {-(90 * kS + 499 * kMs), "-1m30s"},
  };
  types::Timestamp now;
  now.unix_seconds = 1700000000;
  // A non-zero nanosecond part makes some cases borrow: for an age of 500 ms, then lies at .75 of
  // the previous second, so the parts differ by 1 s and -500000000 ns.
  now.nanos = 250000000;
  for (const auto& c : cases) {
    int64_t thenNanos = now.UnixNanos() - c.ageNanos;
    types::Timestamp then;
    then.unix_seconds = thenNanos / kS;
    then.nanos = static_cast<int32_t>(thenNanos % kS);
    EXPECT_EQ(AgeText(then, now), c.want) << c.ageNanos;
  }
}

TEST(DurationTextTest, FormatsFractionsAndSmallUnits) {
  EXPECT_EQ(FormatDuration(1500 * kMs), "1.5s");
  EXPECT_EQ(FormatDuration(90 * kS + 5), "1m30.000000005s");
  EXPECT_EQ(FormatDuration(1500000), "1.5ms");
  EXPECT_EQ(FormatDuration(1500), "1.5\u00B5s");
  EXPECT_EQ(FormatDuration(7), "7ns");
  EXPECT_EQ(FormatDuration(-1500000), "-1.5ms");
}

TEST(DurationTextTest, ZeroHeartbeatSaturatesInsteadOfOverflowing) {
  types::Timestamp zero;  // 0001-01-01T00:00:00Z
  types::Timestamp now;
  now.unix_seconds = 1700000000;
  EXPECT_EQ(SinceNanos(zero, now), std::numeric_limits<int64_t>::max());
  // The fraction survives although ages are rounded to seconds: rounding .854775807 up would pass
  // the int64 limit, so the saturated value is formatted unrounded.
  EXPECT_EQ(AgeText(zero, now), "2562047h47m16.854775807s");
  EXPECT_EQ(AgeText(now, zero), "-2562047h47m16.854775808s");
}

TEST(DurationTextTest, RoundSaturatesAtTheLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(RoundDuration(kMax, kS), kMax);
  EXPECT_EQ(RoundDuration(kMin, kS), kMin);
  // The remainder 854775807 is over half a second, so the value goes up: remainder off, one full
  // second on. One second below the limit there is still room for that.
  EXPECT_EQ(RoundDuration(kMax - kS, kS), kMax - kS - 854775807 + kS);
  EXPECT_EQ(RoundDuration(1234, 0), 1234);
}

}  // namespace
}  // namespace tw::cli
