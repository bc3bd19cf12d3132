/*
 * Turns the distance between two timestamps into short text. AgeText chains the steps: SinceNanos
 * subtracts and saturates, RoundDuration goes to whole seconds, and FormatDuration builds the text
 * from its smallest unit leftwards. The functions share no state.
 */
#include "apps/cli/duration_text.h"

#include <limits>

namespace tw::cli {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint64_t kSecond = 1000000000ULL;

// Doubling cannot wrap: x is a remainder below a positive int64 unit. Exactly half gives false,
// which sends halves away from zero.
bool lessThanHalf(uint64_t x, uint64_t m) { return x + x < m; }

// Writes the fraction v / 10^prec into the front of `out` (".5", trailing zeros and the point
// left out when the fraction is zero) and returns v / 10^prec.
uint64_t fracDigits(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool any = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    any = any || digit != 0;
    if (any) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (any) out.insert(0, "." + digits);
  return v;
}

}  // namespace

int64_t RoundDuration(int64_t ns, int64_t unit) {
  if (unit <= 0) return ns;
  // The remainder takes the sign of ns, so the negative branch flips it to get a distance: -1700
  // with unit 1000 gives 700, then -1700 - 300 = -2000.
  int64_t r = ns % unit;
  if (ns < 0) {
    r = -r;
    if (lessThanHalf(static_cast<uint64_t>(r), static_cast<uint64_t>(unit))) return ns + r;
    // ns - unit + r, unless that passes the lower limit.
    if (ns >= kMin + (unit - r)) return ns - (unit - r);
    return kMin;
  }
  if (lessThanHalf(static_cast<uint64_t>(r), static_cast<uint64_t>(unit))) return ns - r;
  if (ns <= kMax - (unit - r)) return ns + (unit - r);
  return kMax;
}

std::string FormatDuration(int64_t ns) {
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also works for the lowest int64, whose magnitude does not fit
  // in int64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    std::string num;
    u = fracDigits(num, u, prec);
    out.insert(0, std::to_string(u) + num);
  } else {
    out = "s";
    // For 90.5 s this leaves ".5s" in out and 90 in u; then 90 % 60 puts "30" in front and the
    // remaining minute adds "1m".
    u = fracDigits(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

int64_t SinceNanos(const types::Timestamp& then, const types::Timestamp& now) {
  // The nanosecond difference may be negative and then borrows from the seconds. The product needs
  // 128 bits because spans beyond about 292 years exceed int64.
  __int128 d = static_cast<__int128>(now.unix_seconds - then.unix_seconds) * 1000000000 +
               (now.nanos - then.nanos);
  if (d > kMax) return kMax;
  if (d < kMin) return kMin;
  return static_cast<int64_t>(d);
}

std::string AgeText(const types::Timestamp& then, const types::Timestamp& now) {
  return FormatDuration(RoundDuration(SinceNanos(then, now), static_cast<int64_t>(kSecond)));
}

}  // namespace tw::cli
