#pragma once
// The process-wide logger: every line goes to standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". Each line is emitted with a single write, so lines from many
// threads never interleave.

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace tw::log {

// Writes `line` (no trailing newline needed) with the date and time prefix.
void Line(std::string_view line);

// Formats with {fmt} placeholders ("{}", not printf's "%s") and writes the result as Line does.
template <class... Args>
void Linef(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes `lines` as they are: whole lines, each already prefixed and ended with '\n'. They go out
// with the same single-write rule as Line, so they never interleave with other log lines.
void WriteLines(std::string_view lines);

// Formats the prefix for the given Unix time (local zone): "2025/03/01 14:05:09 ".
std::string Prefix(std::time_t when);

}  // namespace tw::log
