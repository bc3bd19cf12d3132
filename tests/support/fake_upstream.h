#pragma once
// FakeUpstream: an HTTP server on 127.0.0.1 (ephemeral port) for tests of anything that talks
// HTTP to another server: backend drivers, downloads, forwarding, the client program.
//
// It records every request (method, target, path, query, headers, body) and answers it with a
// test-supplied handler, which runs on the connection's own thread and may stream its reply in
// pieces with pauses (Write + Flush, see fake_http.h).
//
//   FakeUpstream up(FakeUpstream::Reply(200, R"({"response":"hi"})"));
//   ... point the code under test at up.URL() + "/api/generate" ...
//   ASSERT_TRUE(up.WaitForRequests(1, 2s));
//   EXPECT_EQ(up.Requests()[0].body, ...);
//
//   FakeUpstream slow(FakeUpstream::Stream(200, {"a", "b", "c"}, 50ms));  // chunked, 50 ms apart
//
//   FakeUpstream client(FakeUpstream::Answer([](const Request& r) {
//     return r.method == "DELETE" ? JsonReply(200, "{}") : JsonReply(404, "{}");
//   }));
//
// Handlers may also inspect `r.ctx` (cancelled when the client hangs up or the fake is being
// destroyed). The destructor stops the server and joins every thread it started; a handler that
// waits should wait on r.ctx, as Delayed does.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_http.h"

namespace tw::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // raw, with the query
  std::string path;    // decoded, without the query
  std::string query;
  Headers headers;
  std::string body;
  // First value of a header (name matched ignoring case), or "".
  std::string Header(std::string_view name) const { return std::string(headers.Get(name)); }
  bool HasHeader(std::string_view name) const { return headers.Has(name); }
};

// A reply described as data, for Answer: status, header fields, and a body sent in pieces, each
// flushed, `pause` apart.
struct CannedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::vector<std::string> pieces{};
  std::chrono::milliseconds pause{0};
  // The body's framing: Content-Length (the sum of the pieces), or none at all, its end marked
  // by closing the connection ("Connection: close" is sent).
  bool contentLength = true;
};

// `status` with a JSON `body` in one piece.
CannedReply JsonReply(int status, std::string body);

class FakeUpstream {
 public:
  using Handler = std::function<void(ResponseWriter&, Request&)>;

  // Starts serving at once. Without a handler every request gets 200 with body "ok".
  explicit FakeUpstream(Handler handler = nullptr);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // Replaces the handler for later requests.
  void SetHandler(Handler handler);

  // Copies of the requests received so far, in arrival order (recorded before the handler runs).
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `n` requests have arrived; false when the timeout passes first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout);

  // A handler answering `status` with `body` in one piece.
  static Handler Reply(int status, std::string body, std::string contentType = "application/json");
  // A handler answering `status` and sending `pieces` one by one, each flushed, with `delay`
  // before each piece after the first; stops early when the client goes away.
  static Handler Stream(int status, std::vector<std::string> pieces,
                        std::chrono::milliseconds delay,
                        std::string contentType = "application/x-ndjson");
  // A handler sending `bytes` as they are (a broken or hand-made reply), then closing.
  static Handler Raw(std::string bytes);
  // A handler that waits `delay` (cut short when the client hangs up or the fake stops) before
  // running `then`; when cut short nothing is sent.
  static Handler Delayed(std::chrono::milliseconds delay, Handler then);
  // A handler sending `reply`, or the reply `choose` makes for each request.
  static Handler Answer(CannedReply reply);
  static Handler Answer(std::function<CannedReply(const Request&)> choose);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  Handler handler_;
  struct Impl;
  void serveConnection(boost::asio::ip::tcp::socket& socket);
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace tw::testing
