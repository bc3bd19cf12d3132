#include "internal/models/stop_strings.h"

#include <algorithm>
#include <utility>

namespace tw::models {
namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The largest character boundary of `s` at or before `pos`.
size_t BoundaryAtOrBefore(std::string_view s, size_t pos) {
  while (pos > 0 && pos < s.size() && IsContinuation(s[pos])) --pos;
  return pos;
}

}  // namespace

StopStringFilter::StopStringFilter(std::vector<std::string> stops) {
  for (std::string& text : stops) {
    if (text.empty()) continue;
    Stop stop;
    stop.failure.assign(text.size(), 0);
    for (size_t i = 1, k = 0; i < text.size(); ++i) {
      while (k > 0 && text[i] != text[k]) k = stop.failure[k - 1];
      if (text[i] == text[k]) ++k;
      stop.failure[i] = k;
    }
    stop.text = std::move(text);
    stops_.push_back(std::move(stop));
  }
}

std::string StopStringFilter::Push(std::string_view text) {
  if (stopped_) return "";
  const size_t base = held_.size();
  held_.append(text);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const Stop* completed = nullptr;
    for (Stop& stop : stops_) {
      size_t k = stop.matched;
      if (k == stop.text.size()) k = stop.failure[k - 1];
      while (k > 0 && stop.text[k] != c) k = stop.failure[k - 1];
      if (stop.text[k] == c) ++k;
      stop.matched = k;
      if (k == stop.text.size() && (!completed || k > completed->text.size())) completed = &stop;
    }
    if (completed) {
      stopped_ = true;
      const size_t end = base + i + 1;
      const size_t cut = BoundaryAtOrBefore(held_, end - completed->text.size());
      std::string out = held_.substr(0, cut);
      held_.clear();
      return out;
    }
  }
  // Hold back the longest tail that is the start of a stop string.
  size_t hold = 0;
  for (const Stop& stop : stops_) hold = std::max(hold, stop.matched);
  const size_t release = BoundaryAtOrBefore(held_, held_.size() - hold);
  std::string out = held_.substr(0, release);
  held_.erase(0, release);
  return out;
}

std::string StopStringFilter::Flush() {
  if (stopped_) return "";
  std::string out = std::move(held_);
  held_.clear();
  for (Stop& stop : stops_) stop.matched = 0;
  return out;
}

}  // namespace tw::models
