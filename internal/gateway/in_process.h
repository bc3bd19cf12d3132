#pragma once
// In-process serving for handler tests: a route table or handler run for one request without a
// socket, its reply recorded as a client would see it.
//
//   ResponseRecorder w;
//   Request r;  r.method = "GET"; r.path = "/health"; r.peer = "127.0.0.1:5000";
//   ServeInProcess(server.Routes(), w, r);
//   EXPECT_EQ(w.Code(), 200); EXPECT_EQ(w.Body(), "...");
//
// Deferred work runs on the calling thread; a stream is read to its end on a private event loop
// on the calling thread (its pauses are real), one recorded piece per chunk the connection would
// write.

#include <string>
#include <string_view>
#include <vector>

#include "internal/gateway/http.h"
#include "internal/gateway/router.h"

namespace tw::gateway {

// The reply's header fields, looked up by name without regard to letter case.
class RecordedHeaders {
 public:
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  http::fields fields;
};

class ResponseRecorder {
 public:
  int Code() const { return status_; }
  const RecordedHeaders& HeaderMap() const { return headers_; }
  const std::string& Body() const { return body_; }
  // How many pieces a stream wrote (each would be one flushed chunk).
  int Flushes() const { return static_cast<int>(pieces_.size()); }
  const std::vector<std::string>& Pieces() const { return pieces_; }

  // Makes the client go away: every write fails from now on.
  void Disconnect() { okWrites_ = 0; }
  // The client goes away after `n` more pieces have been written.
  void FailAfter(int n) { okWrites_ = static_cast<int>(pieces_.size()) + n; }

 private:
  friend class Recording;
  int status_ = 0;
  RecordedHeaders headers_;
  std::string body_;
  std::vector<std::string> pieces_;
  int okWrites_ = -1;  // -1: no limit
};

void ServeInProcess(const Handler& handler, ResponseRecorder& w, Request& r);
void ServeInProcess(const Router& router, ResponseRecorder& w, Request& r);
// A POST of `body` to `path` from 127.0.0.1, served by `router`.
ResponseRecorder PostInProcess(const Router& router, std::string path, std::string body);

}  // namespace tw::gateway
