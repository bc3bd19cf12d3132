#pragma once
// ASCII case folding for protocol tokens: HTTP field names and values, URL schemes, JSON keys.
// Only 'A'-'Z' and 'a'-'z' fold; every other byte compares as itself, whatever the locale.

#include <string_view>

namespace tw::ascii {

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `a` and `b` are equal ignoring ASCII case.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// Whether `s` starts with `prefix`, ignoring ASCII case.
constexpr bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace tw::ascii
