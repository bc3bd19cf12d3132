#pragma once
// Duration text of the client: how long ago something happened, as in "45s", "2m5s", "1h0m5s".

#include <cstdint>
#include <string>

#include "pkg/types/timestamp.h"

namespace tw::cli {

// Rounds a duration in nanoseconds to the nearest multiple of `unit` (halves away from zero),
// saturating at the int64 limits instead of overflowing. A non-positive unit returns `ns`.
int64_t RoundDuration(int64_t ns, int64_t unit);

// The text form of a duration in nanoseconds: "0s" for zero; below one second the largest of
// "ns", "µs" and "ms" that fits, with a decimal fraction ("1.5ms"); otherwise hours, minutes and
// seconds where leading zero units are left out but every unit after the first one present is
// written (45s, 2m5s, 1m0s, 1h0m5s, 26h3m0s, 1m30.5s; hours are not folded into days). A negative
// duration starts with '-'.
std::string FormatDuration(int64_t ns);

// `now` minus `then`, in nanoseconds, saturating at the int64 limits (the zero instant is far
// more than 292 years ago).
int64_t SinceNanos(const types::Timestamp& then, const types::Timestamp& now);

// The age of `then` at `now`, rounded to whole seconds: FormatDuration(RoundDuration(now - then,
// 1s)). A `then` in the future gives a negative age ("-5s").
std::string AgeText(const types::Timestamp& then, const types::Timestamp& now);

}  // namespace tw::cli
