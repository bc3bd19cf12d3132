#pragma once
// ResponseRecorder: a ResponseWriter that keeps the reply in memory, for handler tests that run
// without a socket:
//
//   ResponseRecorder w;
//   Request r;  r.method = "GET"; r.path = "/health"; r.peer = "127.0.0.1:5000";
//   server.Router().ServeHTTP(w, r);
//   EXPECT_EQ(w.Code(), 200); EXPECT_EQ(w.Body(), "...");
//
// Headers changed after WriteHeader do not reach HeaderMap(), as on the wire.

#include <string>

#include "internal/gateway/http.h"

namespace tw::gateway {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return pending_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  int StatusCode() const override { return code_; }

  // The status sent (200 when the handler wrote without WriteHeader; 200 when it wrote nothing).
  int Code() const { return code_ == 0 ? 200 : code_; }
  // The headers as they were when the status was sent (or now, when it was not sent).
  const Headers& HeaderMap() const { return code_ == 0 ? pending_ : sent_; }
  const std::string& Body() const { return body_; }
  // How many times Flush was called.
  int Flushes() const { return flushes_; }

  // Makes later Write/Flush calls fail, as when the client has gone away.
  void Disconnect() { gone_ = true; }

 private:
  Headers pending_;
  Headers sent_;
  std::string body_;
  int code_ = 0;
  int flushes_ = 0;
  bool gone_ = false;
};

}  // namespace tw::gateway
