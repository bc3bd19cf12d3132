/*
 * Routes a request by path after making sure the path is in its cleaned form. ServeHTTP compares
 * the path with CleanPath's result and redirects on any difference; otherwise Match tries the
 * exact patterns, then the prefixes, and NotFound answers the rest. Match relies on the order that
 * Handle gives the prefix list.
 */
#include "internal/gateway/serve_mux.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tw::gateway {

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  const bool subtree = !pattern.empty() && pattern.back() == '/';
  auto& list = subtree ? prefix_ : exact_;
  for (auto& e : list) {
    if (e.pattern == pattern) {
      e.handler = std::move(handler);
      return;
    }
  }
  list.push_back(Entry{std::string(pattern), std::move(handler)});
  // Only the prefix list needs an order: several prefixes can fit one path, but at most one exact
  // pattern can.
  if (subtree) {
    std::stable_sort(prefix_.begin(), prefix_.end(), [](const Entry& a, const Entry& b) {
      return a.pattern.size() > b.pattern.size();
    });
  }
}

const Handler* ServeMux::Match(std::string_view path) const {
  for (const auto& e : exact_) {
    if (e.pattern == path) return &e.handler;
  }
  for (const auto& e : prefix_) {
    if (path.starts_with(e.pattern)) return &e.handler;
  }
  return nullptr;
}

namespace {

// Percent-escapes what may not stand in a URL path.
std::string escapePath(std::string_view path) {
  // '/' is kept so that separators survive, while '%' is not in the list: a literal "%" becomes
  // "%25" and a space "%20".
  static constexpr std::string_view kKeep = "-._~/!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  // `<=` lets the loop see the empty piece after a final slash; `i` then becomes size + 1 and ends
  // it. "/a/../b//c/" pushes a, pops it, and keeps b and c, giving "/b/c/".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  // Covers the empty path, "/" and "/a/..", and returns before the trailing-slash step could turn
  // "/" into "//".
  if (out.empty()) return "/";
  if (!path.empty() && path.back() == '/') out.push_back('/');
  return out;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT") {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      std::string location = escapePath(clean);
      // The query is appended as it came; escaping it again would change its "%" sequences.
      if (!r.query.empty()) location.append("?").append(r.query);
      w.Header().Set("Location", location);
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(301);
      w.Write("Moved Permanently\n");
      return;
    }
  }
  if (const Handler* h = Match(r.path)) {
    (*h)(w, r);
    return;
  }
  NotFound(w, r);
}

void NotFound(ResponseWriter& w, Request& r) {
  // A length set earlier would not fit the body written here.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace tw::gateway
