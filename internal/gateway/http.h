#pragma once
// The gateway's HTTP vocabulary: header lists, the request a handler receives, the reply writer
// it answers through, and the handler type. Kept free of Boost so handler code compiles fast.
//
// A handler is `void(ResponseWriter& w, Request& r)`. It runs on the connection's own thread;
// handlers of different connections run concurrently. Typical shapes:
//
//   // one-shot JSON reply (sent with Content-Length when the handler returns)
//   w.Header().Set("Content-Type", "application/json");
//   w.WriteHeader(200);
//   w.Write(body);
//
//   // server-sent events (chunked transfer encoding from the first Flush on)
//   w.Header().Set("Content-Type", "text/event-stream");
//   while (...) {
//     if (!w.Write("data: ...\n\n") || !w.Flush()) break;  // client gone or deadline passed
//   }
//
// `r.ctx` is cancelled when the client hangs up, when the connection's write deadline passes,
// and right after the handler returns; worker threads started for the request should watch it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace tw::gateway {

// An ordered list of header fields. Names are compared without regard to ASCII letter case;
// lookups return the first value.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field named `name` with one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends a field (repeats allowed).
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality (header names, tokens).
bool EqualFold(std::string_view a, std::string_view b);

// One request, as the connection thread hands it to the handler. The whole body has been read
// (at most 32 MiB) before the handler runs.
struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the raw request target ("/v1/pull?x=1")
  std::string path;    // percent-decoded path without the query ("/v1/pull")
  std::string query;   // raw query text after '?', without it ("x=1"); "" when none
  Headers headers;
  std::string body;
  std::string peer;  // the client's address and port: "127.0.0.1:54321", "[::1]:54321"
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // Cancelled when the client hangs up, at the write deadline, and after the handler returns.
  ContextPtr ctx = Context::Background();

  // First value of a header (name matched ignoring case), or "".
  std::string_view Header(std::string_view name) const { return headers.Get(name); }
  // First value of the query parameter `key`, percent-decoded ('+' is a space); "" when absent.
  std::string Query(std::string_view key) const;
};

// The reply side of one request.
//
// Rules: headers may be changed until WriteHeader (explicit, or implied by the first Write or
// Flush with status 200); later changes have no effect. WriteHeader takes effect once; later
// calls are ignored. A reply that was never flushed goes out with Content-Length when the
// handler returns. Flush sends the status line, headers and buffered body at once and switches
// the reply to chunked transfer encoding (unless the handler set Content-Length itself, in which
// case exactly that many bytes are sent). Write and Flush return false once the reply cannot
// reach the client (it hung up, a write failed, or the write deadline passed); the handler
// should then stop producing output.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual bool Write(std::string_view data) = 0;
  virtual bool Flush() = 0;

  // The status sent or to be sent; 0 while WriteHeader has not happened.
  virtual int StatusCode() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase of an HTTP status code, or "" for a code without one.
std::string_view StatusText(int code);

// Percent-decodes `in` into `out`; with `plusIsSpace`, '+' becomes ' '. False on a malformed
// escape (out is then unspecified).
bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace);

// First value of `key` in a raw query string ("a=1&b=2"), decoded; "" when absent or malformed.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace tw::gateway
