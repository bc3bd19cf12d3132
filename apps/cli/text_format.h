#pragma once
// Small text helpers of the client's reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/types/timestamp.h"

namespace tw::cli {

// Words [from, end) joined with single spaces ("" when there are none). Empty words keep their
// place, so {"a", "", "b"} gives "a  b".
std::string JoinWords(const std::vector<std::string>& words, size_t from);

// The time of day of `t` in the zone offset it carries, on a 12-hour clock: hour without a
// leading zero (1 to 12), two-digit minutes, "AM" or "PM" ("9:41PM", "12:05AM").
std::string Clock12(const types::Timestamp& t);

// `text` made safe as one path segment of a URL: every byte outside A-Z a-z 0-9 '-' '_' '.' '~'
// is percent-escaped, and a segment of only dots ("." or "..") has its dots escaped too, so a
// name can never climb out of the path it is put under.
std::string EscapePathSegment(std::string_view text);

// A byte count for people: "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string HumanBytes(int64_t bytes);

// The final bar line of a pull: "Downloading weight shards [========================>] 100%".
inline constexpr std::string_view kPullDoneLine =
    "Downloading weight shards [========================>] 100%";

// The live progress line of a pull (without line break): a 25-character bar, the percentage,
// bytes so far, the total when known (total >= 0) and the rate. The percentage is whole percent
// rounded down, so it reads 100 only once every byte of a known total has arrived; without a
// known total it reads 0. The rate shown is held within 0..9.2e18 bytes per second.
// With `etaSeconds` >= 0 the line ends with the time left, "  ETA 1m05s".
std::string PullProgressLine(int64_t downloaded, int64_t total, double bytesPerSecond,
                             int64_t etaSeconds = -1);

// Paces the redraws of a live line: the first update is drawn at once, later ones at most once
// per `interval`. Time is passed in, so the pacing does not depend on when it is asked.
class RedrawPacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RedrawPacer(Clock::duration interval) : interval_(interval) {}

  // Whether an update at `now` is to be drawn; when it is, `now` counts as the last redraw.
  bool Due(Clock::time_point now);

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
};

// Splits a server-sent event stream into events. Feed pieces as they arrive; each complete
// event's data (its "data:" lines joined with "\n", one optional space after the colon removed)
// is handed to the callback. Lines may end in "\n" or "\r\n"; other fields are ignored.
class SseParser {
 public:
  explicit SseParser(std::function<void(const std::string& data)> onEvent)
      : onEvent_(std::move(onEvent)) {}

  void Feed(std::string_view piece);
  // Delivers an event whose blank terminating line never came (the stream ended).
  void Finish();

 private:
  void line(std::string_view l);

  std::function<void(const std::string&)> onEvent_;
  std::string pending_;  // bytes of an unfinished line
  std::string data_;
  bool hasData_ = false;
};

}  // namespace tw::cli
