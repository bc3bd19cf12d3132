#include "apps/cli/text_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tw::cli {

std::string JoinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

std::string Clock12(const types::Timestamp& t) {
  int64_t local = t.unix_seconds + t.offset_seconds;
  int64_t sod = ((local % 86400) + 86400) % 86400;
  int64_t hour = sod / 3600;
  int64_t minute = (sod % 3600) / 60;
  int64_t h12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02d}{}", h12, minute, hour < 12 ? "AM" : "PM");
}

std::string EscapePathSegment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  bool onlyDots =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; });
  std::string out;
  for (unsigned char c : text) {
    bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !onlyDots);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string HumanBytes(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string PullProgressLine(int64_t downloaded, int64_t total, double bytesPerSecond,
                             int64_t etaSeconds) {
  constexpr int kBar = 24;
  // Whole percent, rounded down in integers: a rounded or floating-point figure would show 100
  // while the last bytes are still missing.
  int percent = 0;
  if (total > 0 && downloaded > 0) {
    percent = downloaded >= total
                  ? 100
                  : static_cast<int>(static_cast<__int128>(downloaded) * 100 / total);
  }
  const int filled = percent * kBar / 100;
  std::string bar(static_cast<size_t>(filled), '=');
  bar.push_back('>');
  bar.append(static_cast<size_t>(kBar - filled), ' ');
  std::string amount = HumanBytes(downloaded);
  if (total >= 0) amount += " / " + HumanBytes(total);
  // The rate derives from the byte counts a server reports: it is held within what a byte count
  // can show (a NaN counts as 0).
  const double rate = std::isnan(bytesPerSecond) ? 0.0 : std::clamp(bytesPerSecond, 0.0, 9.2e18);
  std::string line = fmt::format("Downloading weight shards [{}] {:3d}% {}  {}/s", bar, percent,
                                 amount, HumanBytes(static_cast<int64_t>(rate)));
  if (etaSeconds >= 0) {
    const int64_t h = etaSeconds / 3600, m = etaSeconds / 60 % 60, sec = etaSeconds % 60;
    line += h > 0   ? fmt::format("  ETA {}h{:02d}m", h, m)
            : m > 0 ? fmt::format("  ETA {}m{:02d}s", m, sec)
                    : fmt::format("  ETA {}s", sec);
  }
  return line;
}

bool RedrawPacer::Due(Clock::time_point now) {
  if (last_ && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

void SseParser::Feed(std::string_view piece) {
  pending_.append(piece);
  size_t start = 0;
  while (true) {
    size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view l(pending_.data() + start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    start = nl + 1;
  }
  pending_.erase(0, start);
}

void SseParser::Finish() {
  if (!pending_.empty()) {
    std::string rest = std::move(pending_);
    pending_.clear();
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();
    line(rest);
  }
  line("");
}

void SseParser::line(std::string_view l) {
  if (l.empty()) {
    if (hasData_) {
      std::string data = std::move(data_);
      data_.clear();
      hasData_ = false;
      onEvent_(data);
    }
    return;
  }
  if (!l.starts_with("data:")) return;
  l.remove_prefix(5);
  if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
  if (hasData_) data_.push_back('\n');
  data_.append(l);
  hasData_ = true;
}

}  // namespace tw::cli
