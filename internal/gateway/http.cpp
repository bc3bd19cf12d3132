#include "internal/gateway/http.h"

#include <algorithm>
#include <vector>

namespace tw::gateway {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Reply typedReply(unsigned status, std::string body, std::string_view contentType) {
  Reply r{status, {}, std::move(body)};
  r.fields.set(http::field::content_type, contentType);
  return r;
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view{} : std::string_view(it->value());
}

std::string Request::Query(std::string_view key) const { return QueryValue(query, key); }

Reply JsonReply(unsigned status, std::string body) {
  return typedReply(status, std::move(body), "application/json");
}

Reply TextReply(unsigned status, std::string body) {
  return typedReply(status, std::move(body), "text/plain; charset=utf-8");
}

bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  const std::string_view special = plusIsSpace ? "%+" : "%";
  for (size_t i = 0; i < in.size(); ++i) {
    // The run up to the next escape (or '+') is copied as it is.
    const size_t next = std::min(in.find_first_of(special, i), in.size());
    out.append(in.substr(i, next - i));
    if (next == in.size()) break;
    i = next;
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {  // '+' with plusIsSpace
      out.push_back(' ');
    }
  }
  return true;
}

std::string QueryValue(std::string_view query, std::string_view key) {
  std::string decodedKey;
  std::string value;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!PercentDecode(rawKey, decodedKey, true) || decodedKey != key) continue;
    if (!PercentDecode(rawValue, value, true)) continue;
    return value;
  }
  return {};
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t i = 1;  // the start of a segment
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(i, slash - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = slash + 1;  // past the end when the path ends with a slash: "/a/" is clean
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (path.ends_with('/')) out.push_back('/');
  return out;
}

}  // namespace tw::gateway
