#pragma once
// Timestamp: a wall-clock instant with nanosecond resolution and its zone offset.
// Written and read as RFC 3339 text ("2025-03-01T14:05:09.5+01:00"); the zero value is the
// instant 0001-01-01T00:00:00Z.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::types {

struct Timestamp {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_seconds = kZeroUnix;  // seconds since the Unix epoch (UTC)
  int32_t nanos = 0;                 // 0..999999999
  int32_t offset_seconds = 0;        // zone offset east of UTC; 0 is written "Z"

  // The current time in the local zone.
  static Timestamp Now();
  // The given instant in the local zone.
  static Timestamp FromUnixNanos(int64_t unix_nanos);

  bool IsZero() const { return unix_seconds == kZeroUnix && nanos == 0; }
  // Nanoseconds since the Unix epoch; instants outside the 64-bit range (years before 1678 or
  // after 2262, the zero instant among them) saturate to the smallest or largest value.
  int64_t UnixNanos() const {
    int64_t n;
    if (__builtin_mul_overflow(unix_seconds, int64_t{1000000000}, &n) ||
        __builtin_add_overflow(n, int64_t{nanos}, &n)) {
      return unix_seconds < 0 ? INT64_MIN : INT64_MAX;
    }
    return n;
  }

  // Instants compare by time alone, whatever their zones.
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  friend auto operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }

  // RFC 3339 with the fraction to nanoseconds, trailing zeros dropped (none when zero).
  std::string RFC3339Nano() const;
  // RFC 3339 with whole seconds ("2025-03-01T14:05:09+01:00").
  std::string RFC3339() const;
  // Parses RFC 3339 text; std::nullopt when it is not.
  static std::optional<Timestamp> Parse(std::string_view text);
};

// Appends RFC3339Nano() of `t` to `out` without a temporary string.
void AppendRFC3339Nano(std::string& out, const Timestamp& t);

}  // namespace tw::types
