#pragma once
// The synchronous HTTP vocabulary of the fake servers tests stand up: a request as a fake's
// handler sees it and the reply writer it answers through. Fakes play other programs (an
// upstream model server, a download host), so they keep the simplest model: one thread per
// connection, a handler that writes its reply in pieces and may pause between them.
//
//   [](testing::ResponseWriter& w, testing::Request& r) {
//     w.Header().Set("Content-Type", "application/json");
//     w.WriteHeader(200);
//     w.Write("{...}");            // sent with Content-Length when the handler returns
//   }
//
// Flush sends what was written so far and switches the reply to chunked coding (unless the
// handler set Content-Length itself, in which case exactly that many bytes are sent). Write and
// Flush return false once the client has gone; `r.ctx` is cancelled then too, and when the
// client hangs up while the handler runs. WriteRaw bypasses all framing, for replies that a
// well-behaved server would never send.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace tw::testing {

// An ordered list of header fields; names compared without regard to ASCII letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  // First value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;
  std::string target;  // raw, with the query
  std::string path;    // decoded, without the query
  std::string query;
  Headers headers;
  std::string body;
  std::string peer;
  ContextPtr ctx = Context::Background();

  std::string_view Header(std::string_view name) const { return headers.Get(name); }
  // First value of query parameter `key`, decoded; "" when absent.
  std::string Query(std::string_view key) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual bool Write(std::string_view data) = 0;
  virtual bool Flush() = 0;
  // Sends `bytes` exactly as given, at once, in place of a framed reply (nothing else is sent
  // for this request, not even a head) and closes the connection after the handler returns.
  // For broken or hand-framed replies. False once the client has gone.
  virtual bool WriteRaw(std::string_view bytes) = 0;
};

}  // namespace tw::testing
