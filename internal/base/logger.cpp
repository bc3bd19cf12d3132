/*
 * Line stamps a message with the local time, makes sure it ends in a newline and passes it to
 * WriteLines, which holds one lock while writing to standard error.
 */
#include "internal/base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace tw::log {

std::string Prefix(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Line(std::string_view line) {
  std::string out = Prefix(std::time(nullptr));
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  WriteLines(out);
}

void WriteLines(std::string_view lines) {
  // One write per call; the mutex also keeps a partial write's remainder from interleaving.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* p = lines.data();
  size_t left = lines.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      // An interrupted write took nothing, so the same bytes are tried again; another error drops
      // the rest.
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace tw::log
