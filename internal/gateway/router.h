#pragma once
// The route table: exact paths and path prefixes (a pattern ending in '/' matches every path
// that begins with it; the longest such prefix wins; an exact match wins over any prefix). A
// route accepts every method; method checks, where there are any, are the handlers'. The table
// is filled before serving and only read afterwards, so lookups need no lock.

#include <string>
#include <string_view>
#include <vector>

#include "internal/gateway/http.h"

namespace tw::gateway {

class Router {
 public:
  // Adds `handler` under `pattern`, replacing a handler registered under the same pattern.
  void Handle(std::string_view pattern, Handler handler);

  // The handler for `path`, or nullptr.
  const Handler* Match(std::string_view path) const;

  // Runs the matching handler, or answers NotFound.
  Response Dispatch(Request& r) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  std::vector<Entry> exact_;
  std::vector<Entry> prefix_;  // longest first
};

// The reply to a path that matches no route: 404, "text/plain; charset=utf-8", the body
// "404 page not found\n", no CORS fields.
Reply NotFound();

// Sets every field of `extra` on the response's head: at once for a Reply or a Stream with a
// head, when the head is known for a Stream whose source gives it, and on the result of Deferred
// work.
void SetFields(Response& response, const http::fields& extra);

}  // namespace tw::gateway
