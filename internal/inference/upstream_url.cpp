/*
 * Checks an upstream address by hand, from the characters to the scheme, then host and port, and
 * returns the first problem found as an error. The path is not examined beyond the character,
 * query and fragment checks.
 */
#include "internal/inference/upstream_url.h"

#include <charconv>

#include "internal/base/ascii.h"

namespace tw::inference {

Result<std::string> CheckUpstreamURL(std::string_view url) {
  // Reading bytes as unsigned keeps those from 0x80 up, such as UTF-8, from looking negative and
  // being refused as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Fail("white space or control characters are not allowed");
  }
  size_t rest = 0;
  if (ascii::StartsWithIgnoreCase(url, "http://")) {
    rest = 7;
  } else if (ascii::StartsWithIgnoreCase(url, "https://")) {
    rest = 8;
  } else {
    return Fail("expected http:// or https:// followed by a host, as in http://gpu-box:11434");
  }
  if (url.find_first_of("?#") != std::string_view::npos) {
    return Fail("a query or fragment is not allowed");
  }
  const size_t slash = url.find('/', rest);
  const std::string_view authority =
      url.substr(rest, slash == std::string_view::npos ? std::string_view::npos : slash - rest);

  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("unclosed '[' in the host");
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return Fail("unexpected text after the IPv6 address");
      port = after.substr(1);
      if (port.empty()) return Fail("the port is empty");
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return Fail("the port is empty");
  }
  if (host.empty() || host == "[]") return Fail("the host is missing");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit without an error, so "80a" is caught only by
    // comparing end with the end of the text.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return Fail("the port must be a number from 1 to 65535");
    }
  }
  // Trimming never goes below rest, which keeps the slashes of the scheme.
  std::string out(url);
  while (out.size() > rest && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace tw::inference
