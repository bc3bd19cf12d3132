#pragma once
// HttpServer: a synchronous HTTP/1.1 server, one thread per connection.
//
// Each accepted connection gets its own thread, which reads requests one after another
// (keep-alive; HTTP/1.0 and "Connection: close" end the connection after the reply), runs the
// handler for each and writes the reply (see ResponseWriter in http.h).
//
// Protection of the process:
//  - read deadline: a whole request (header and body), and the idle wait for the next request on
//    a kept-alive connection, must arrive within `readTimeout`;
//  - write deadline: the reply (streams included) must be finished within `writeTimeout` from
//    the end of the request header; at the deadline the socket is shut down and the request's
//    context cancelled;
//  - a request header block over `maxHeaderBytes` gets 431, a body over `maxBodyBytes`
//    (declared or chunked) gets 413 with a JSON error body, a malformed request gets 400; each
//    of these closes the connection;
//  - above `maxConnections` open connections, a new connection gets a 503 JSON error reply and
//    is closed; the acceptor never blocks on a client.
// One monitor thread (ConnMonitor) enforces the deadlines and notices clients that hang up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/gateway/http.h"

namespace tw::gateway {

struct ServerOptions {
  std::chrono::milliseconds readTimeout{60'000};
  std::chrono::milliseconds writeTimeout{60'000};
  size_t maxConnections = 1024;
  size_t maxHeaderBytes = size_t{1} << 20;     // 1 MiB
  uint64_t maxBodyBytes = uint64_t{32} << 20;  // 32 MiB
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerOptions options = {});
  // Close()s the server.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on host:port (SO_REUSEADDR; port 0 picks a free port). The error names
  // the address, the step and the system's reason, for example
  // "listen tcp 0.0.0.0:11434: bind: address already in use".
  Status Listen(std::string_view host, int64_t port);
  // The bound port (after a successful Listen), else 0.
  uint16_t Port() const { return port_; }

  // Accepts and serves until the listener fails or Close() is called; returns the listener's
  // error ("http: Server closed" after Close()).
  Status Serve();
  Status ListenAndServe(std::string_view host, int64_t port);

  // Stops accepting, shuts down every open connection (cancelling running requests) and waits
  // until their threads have finished. Safe to call from any thread, more than once.
  void Close();

  // Open connections right now (for tests and diagnostics).
  size_t ActiveConnections() const { return active_.load(); }

  const ServerOptions& options() const { return options_; }

 private:
  struct Impl;
  void connDone();

  Handler handler_;
  ServerOptions options_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> active_{0};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
};

}  // namespace tw::gateway
