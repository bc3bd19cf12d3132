#pragma once
// ServeMux: the path-pattern router of the gateway.
//
// A pattern without a trailing slash ("/health") matches exactly that path. A pattern with a
// trailing slash ("/v1/models/") matches every path that begins with it. When several patterns
// match, the longest wins, so an exact "/v1/models" and a subtree "/v1/models/" live side by
// side. A path that matches nothing is answered by NotFound: status 404, body
// "404 page not found\n", Content-Type "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff".
//
// A path with "." or ".." segments or repeated slashes is not dispatched: the reply is a 301
// redirect to its cleaned form (query kept), so no handler ever sees such a path.
//
// Patterns are registered before serving starts; lookups afterwards take no lock.

#include <string>
#include <string_view>
#include <vector>

#include "internal/gateway/http.h"

namespace tw::gateway {

class ServeMux {
 public:
  // Registers `handler` for `pattern` (which must begin with '/'). A repeated pattern replaces
  // the earlier handler.
  void Handle(std::string_view pattern, Handler handler);

  // The handler for `path`, or nullptr when no pattern matches.
  const Handler* Match(std::string_view path) const;

  // Dispatches to the matching handler, or answers NotFound.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The number of registered patterns.
  size_t size() const { return exact_.size() + prefix_.size(); }

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  std::vector<Entry> exact_;
  std::vector<Entry> prefix_;  // kept longest first
};

// The lexically cleaned form of an absolute path: repeated slashes collapse, "." segments go,
// ".." removes the segment before it (never climbing above the root); a trailing slash stays.
std::string CleanPath(std::string_view path);

// The platform's not-found reply.
void NotFound(ResponseWriter& w, Request& r);

}  // namespace tw::gateway
