/*
 * Converts between instants and RFC 3339 text with its own calendar arithmetic, using the C
 * library only for the clock and the local zone's offset. Writing adds the offset to the UTC
 * seconds, splits the sum into a day number and a second of the day, and turns the day number into
 * a date; parsing goes the other way and subtracts the offset. Nanoseconds are kept apart from the
 * seconds and count forward from them, also before 1970.
 */
#include "pkg/types/timestamp.h"

#include <time.h>

#include <charconv>

namespace tw::types {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (valid for every year we handle).
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the very end of a year.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days. The adjustment makes the division round
  // down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 0 for 1 March itself, and (153 * 10 + 2) / 5 = 306 for 1 January.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Shifts the origin from 0000-03-01 to the epoch. For 1970-01-01 era is 4 and doe is 135080, so
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of daysFromCivil, with the same years that begin in March.
constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days before dividing by 365. The last term keeps the final day of an era,
  // 146096, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds down where plain division rounds toward zero: -1 / 1000000000 is 0 with a remainder, so
// the result becomes -1 and the rest, 999999999, is not negative.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; Parse checks it before calling.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Looked up for the given instant, since a zone's offset can change during the year. A failed
// conversion counts as UTC.
int32_t localOffset(time_t secs) {
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Appends `v` as exactly `width` decimal digits (v must be non-negative and fit).
void appendDigits(std::string& out, int64_t v, int width) {
  char buf[20];
  // Filling from the right gives leading zeros: 5 with width 2 becomes 05.
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void appendTime(std::string& out, const Timestamp& t, bool withFraction) {
  // Instant 1709164800 with offset -60 gives local second 1709164740, which is day 19781 and
  // second 86340, or 2024-02-28T23:59:00.
  const int64_t local = t.unix_seconds + t.offset_seconds;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = local - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  if (c.year < 0) {
    // appendDigits takes no negative numbers, so the sign goes out first.
    out.push_back('-');
    appendDigits(out, -c.year, 4);
  } else if (c.year > 9999) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, c.year);
    out.append(buf, r.ptr);
  } else {
    appendDigits(out, c.year, 4);
  }
  out.push_back('-');
  appendDigits(out, c.month, 2);
  out.push_back('-');
  appendDigits(out, c.day, 2);
  out.push_back('T');
  appendDigits(out, secOfDay / 3600, 2);
  out.push_back(':');
  appendDigits(out, secOfDay / 60 % 60, 2);
  out.push_back(':');
  appendDigits(out, secOfDay % 60, 2);
  if (withFraction && t.nanos != 0) {
    // Lays out nine digits, then cuts trailing zeros: 120 becomes 000000120 and is written
    // .00000012. Since nanos is not 0, a digit remains.
    char frac[9];
    int64_t n = t.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (t.offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  int32_t off = t.offset_seconds;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  off /= 60;  // whole minutes, as RFC 3339 has no seconds in offsets
  appendDigits(out, off / 60, 2);
  out.push_back(':');
  appendDigits(out, off % 60, 2);
}

// Reads exactly `n` digits at `s[pos]`; false when any is not a digit.
bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Set only on success, so a failed read leaves the caller's variable alone.
  out = v;
  return true;
}

}  // namespace

Timestamp Timestamp::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  Timestamp t;
  t.unix_seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offset_seconds = localOffset(ts.tv_sec);
  return t;
}

Timestamp Timestamp::FromUnixNanos(int64_t unix_nanos) {
  Timestamp t;
  t.unix_seconds = floorDiv(unix_nanos, kNanosPerSecond);
  t.nanos = static_cast<int32_t>(unix_nanos - t.unix_seconds * kNanosPerSecond);
  t.offset_seconds = localOffset(static_cast<time_t>(t.unix_seconds));
  return t;
}

void AppendRFC3339Nano(std::string& out, const Timestamp& t) { appendTime(out, t, true); }

std::string Timestamp::RFC3339Nano() const {
  std::string out;
  out.reserve(36);
  appendTime(out, *this, true);
  return out;
}

std::string Timestamp::RFC3339() const {
  std::string out;
  out.reserve(26);
  appendTime(out, *this, false);
  return out;
}

std::optional<Timestamp> Timestamp::Parse(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z|(+|-)HH:MM
  int year, month, day, hour, minute, second;
  // Text under 20 characters, the length with Z and no fraction, is refused before any separator
  // is indexed. The length test must therefore stay ahead of those.
  if (!readDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !readDigits(s, 5, 2, month) ||
      s[7] != '-' || !readDigits(s, 8, 2, day) || s[10] != 'T' || !readDigits(s, 11, 2, hour) ||
      s[13] != ':' || !readDigits(s, 14, 2, minute) || s[16] != ':' ||
      !readDigits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are counted but not added, so nanos cannot overflow; the count then
      // rejects the text.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
    // Scales a short fraction to nanoseconds: .5 is read as 5 and multiplied by ten eight times.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Reads the sign at pos, so pos may move on only afterwards.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Timestamp t;
  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The fields are local time, so an offset east of UTC is subtracted: 15:05:09+01:00 is
  // 14:05:09Z.
  t.unix_seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace tw::types
