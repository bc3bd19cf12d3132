/*
 * Checks that timestamps are written and read as RFC 3339 text, compared as instants, and given
 * the local zone's offset. Tables pair field values with literal texts in both directions, and
 * several instants appear in both, such as 1740837909 for 2025-03-01T14:05:09Z. Only the last test
 * depends on the process time zone, which it sets through ScopedTZ; the others state their
 * offsets.
 */
#include "pkg/types/timestamp.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace tw::types {
namespace {

// The offset changes only how the instant is written, not which instant it is: 1740837909 reads
// 14:05:09Z with offset 0 and 15:05:09+01:00 with 3600.
Timestamp at(int64_t unixSeconds, int32_t nanos, int32_t offset) {
  Timestamp t;
  t.unix_seconds = unixSeconds;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

TEST(TimestampTest, WritesRFC3339WithTrimmedNanosAndZone) {
  struct Case {
    Timestamp t;
    const char* nano;
    const char* whole;
  };
  const Case cases[] = {
      {Timestamp{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {at(0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(1740837909, 500000000, 3600), "2025-03-01T15:05:09.5+01:00", "2025-03-01T15:05:09+01:00"},
      {at(1740837909, 123456789, 0), "2025-03-01T14:05:09.123456789Z", "2025-03-01T14:05:09Z"},
      {at(1740837909, 1000, 0), "2025-03-01T14:05:09.000001Z", "2025-03-01T14:05:09Z"},
      {at(1740837909, 120, -34200), "2025-03-01T04:35:09.00000012-09:30",
       "2025-03-01T04:35:09-09:30"},
      // The offset moves the local date across midnight and a leap day.
      {at(1709251199, 0, 3600), "2024-03-01T00:59:59+01:00", "2024-03-01T00:59:59+01:00"},
      {at(1709164800, 0, -60), "2024-02-28T23:59:00-00:01", "2024-02-28T23:59:00-00:01"},
      {at(-1, 999999999, 0), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {at(253402300799, 0, 0), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.RFC3339(), c.whole);
    // The preset x shows that AppendRFC3339Nano adds to existing text instead of replacing it.
    std::string appended = "x";
    AppendRFC3339Nano(appended, c.t);
    EXPECT_EQ(appended, std::string("x") + c.nano);
  }
}

TEST(TimestampTest, ParseKeepsNanosAndOffset) {
  struct Case {
    const char* text;
    int64_t unixSeconds;
    int32_t nanos;
    int32_t offset;
  };
  const Case cases[] = {
      {"2025-03-01T14:05:09Z", 1740837909, 0, 0},
      {"2025-03-01T15:05:09.5+01:00", 1740837909, 500000000, 3600},
      {"2025-03-01T04:35:09.00000012-09:30", 1740837909, 120, -34200},
      {"2025-03-01T14:05:09.123456789+00:00", 1740837909, 123456789, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"0001-01-01T00:00:00Z", Timestamp::kZeroUnix, 0, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::Parse(c.text);
    // An ASSERT, because t is dereferenced below and must hold a value.
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->unix_seconds, c.unixSeconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
  }
  // Read then written again, a time keeps its zone and its fraction ("+00:00" becomes "Z").
  EXPECT_EQ(Timestamp::Parse("2025-03-01T04:35:09.00000012-09:30")->RFC3339Nano(),
            "2025-03-01T04:35:09.00000012-09:30");
  // The value survives but not its spelling: .100 comes back as .1.
  EXPECT_EQ(Timestamp::Parse("2025-03-01T14:05:09.100+00:00")->RFC3339Nano(),
            "2025-03-01T14:05:09.1Z");
  EXPECT_TRUE(Timestamp::Parse("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimestampTest, ParseRejectsTextThatIsNotRFC3339) {
  // Lowercase t and z are refused, and so is second 60. Ten fraction digits are an error rather
  // than rounded. An offset needs its colon and minutes, and an hour of at most 23. The last entry
  // starts with a full-width digit, whose UTF-8 bytes are not ASCII digits.
  const char* bad[] = {
      "",
      "2025-03-01",
      "2025-03-01T14:05:09",   // no zone
      "2025-03-01 14:05:09Z",  // space separator
      "2025-03-01t14:05:09Z",
      "2025-03-01T14:05:09z",
      "2025-3-01T14:05:09Z",
      "2025-13-01T14:05:09Z",
      "2025-00-01T14:05:09Z",
      "2025-02-29T14:05:09Z",  // not a leap year
      "2025-04-31T14:05:09Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T14:60:09Z",
      "2025-03-01T14:05:60Z",
      "2025-03-01T14:05:09.Z",  // empty fraction
      "2025-03-01T14:05:09.1234567890Z",
      "2025-03-01T14:05:09+0100",
      "2025-03-01T14:05:09+01",
      "2025-03-01T14:05:09+24:00",
      "2025-03-01T14:05:09Z ",
      "2025-03-01T14:05:09ZZ",
      "１025-03-01T14:05:09Z",
  };
  for (const char* text : bad) EXPECT_FALSE(Timestamp::Parse(text).has_value()) << text;
}

TEST(TimestampTest, InstantsCompareByTimeWhateverTheZone) {
  auto a = Timestamp::Parse("2025-03-01T15:05:09+01:00");
  auto b = Timestamp::Parse("2025-03-01T14:05:09Z");
  auto c = Timestamp::Parse("2025-03-01T14:05:09.000000001Z");
  // The offsets are 3600 and 0, yet the two are equal; in the next check a single nanosecond
  // decides.
  EXPECT_EQ(*a, *b);
  EXPECT_LT(*b, *c);
  // The zero instant is about -6.2e19 ns, below the 64-bit minimum of about -9.2e18.
  EXPECT_EQ(Timestamp{}.UnixNanos(), INT64_MIN);  // saturates, keeping the order
  EXPECT_EQ(c->UnixNanos(), 1740837909000000001);
}

// Sets TZ for the duration of a test and restores it afterwards.
class ScopedTZ {
 public:
  // TZ belongs to the whole process, so other threads see the change too while this object lives.
  explicit ScopedTZ(const char* tz) {
    env_.Set("TZ", tz);
    // localtime_r need not look at TZ again by itself, so tzset follows each change.
    tzset();
  }
  ~ScopedTZ() {
    // Called here because env_ is destroyed only after this body, when tzset would already have
    // run with the test's zone.
    env_.Restore();
    tzset();
  }

 private:
  tw::testing::ScopedEnv env_;
};

TEST(TimestampTest, NowAndFromUnixNanosUseTheLocalZone) {
  // POSIX TZ strings count offsets west of UTC as positive, hence the minus sign for an eastern
  // zone. Five and a half hours are 19800 seconds.
  ScopedTZ tz("TWT-05:30");  // five and a half hours east of UTC, no daylight saving
  const auto t = Timestamp::FromUnixNanos(1740837909123456789);
  EXPECT_EQ(t.offset_seconds, 19800);
  EXPECT_EQ(t.RFC3339Nano(), "2025-03-01T19:35:09.123456789+05:30");

  // Taken before Now() to serve as a lower bound; the upper bound leaves five seconds for a slow
  // machine.
  const auto before = static_cast<int64_t>(::time(nullptr));
  const auto now = Timestamp::Now();
  EXPECT_EQ(now.offset_seconds, 19800);
  EXPECT_GE(now.unix_seconds, before);
  EXPECT_LE(now.unix_seconds, before + 5);

  // One nanosecond before the epoch is second -1 plus 999999999 ns, so nanos stays in its range.
  const auto negative = Timestamp::FromUnixNanos(-1);
  EXPECT_EQ(negative.unix_seconds, -1);
  EXPECT_EQ(negative.nanos, 999999999);
}

}  // namespace
}  // namespace tw::types
