#pragma once
// HttpServer: the asynchronous HTTP/1.1 core on Beast.
//
// `ioThreads` I/O threads each run their own io_context; every connection is a session (a
// coroutine on the io_context it was given at accept, in turn) that reads requests one after
// another into a persistent buffer (keep-alive; HTTP/1.0 and "Connection: close" end the
// connection after the reply), hands each to the handler, runs Deferred work on the worker pools
// (see worker_pool.h) and writes the reply or stream, its head as Beast's serializer writes it.
// Nothing a handler does on an I/O thread may block.
//
// Protection of the process:
//  - read deadline: a whole request (header and body), and the idle wait for the next request on
//    a kept-alive connection, must arrive within `readTimeout`;
//  - write deadline: a reply must be written within `writeTimeout` from the end of the request
//    header, or, for deferred work, from the moment the work is done; each write of a stream has
//    `writeTimeout` from the one before (a client that takes nothing, or a source that sends
//    nothing, for that long ends the stream); at the deadline the connection is closed and the
//    request's context cancelled;
//  - a header block over `maxHeaderBytes` or one field over 65,533 bytes gets 431, a body over
//    `maxBodyBytes` (declared or chunked) 413, a malformed request 400, a transfer coding other
//    than one final "chunked" 501, an HTTP/1.1 request without exactly one Host 400; each of
//    these is a JSON error reply and closes the connection;
//  - at most `maxConnections` open connections and `maxConnectionsPerClient` from one address:
//    at a cap the oldest idle keep-alive connection (of that address, for the per-client cap) is
//    closed to make room; only when none is idle does the new one get 503 "ServerBusy";
//  - a client that goes away (end of input, failed write) cancels its request's context at once.
// No exception escapes a session: a handler that throws gets a 500 reply.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/gateway/http.h"

namespace tw::gateway {

struct ServerOptions {
  std::chrono::milliseconds readTimeout{60'000};
  std::chrono::milliseconds writeTimeout{60'000};
  size_t maxHeaderBytes = size_t{1} << 20;     // 1 MiB
  uint64_t maxBodyBytes = uint64_t{32} << 20;  // 32 MiB
  size_t maxConnections = 10'000;
  size_t maxConnectionsPerClient = 2'000;
  unsigned ioThreads = 0;  // 0: one per core
};

class WorkerPools;

// Raises the soft open-file limit to the hard limit and returns the number of descriptors the
// process may open.
uint64_t RaiseOpenFileLimit();

class HttpServer {
 public:
  // Deferred work runs on `pools`, which must outlive the server.
  HttpServer(Handler handler, WorkerPools& pools, ServerOptions options = {});
  // Stop()s the server.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on host:port (SO_REUSEADDR; port 0 picks a free port). The error names
  // the address, the step and the system's reason, for example
  // "listen tcp 0.0.0.0:11434: bind: address already in use". The connection cap is lowered
  // here to stay below what the process can open.
  Status Listen(std::string_view host, int64_t port);
  // The bound port (after a successful Listen), else 0.
  uint16_t Port() const;

  // Serves on the calling thread and the other I/O threads until Stop(); returns the
  // listener's error, or "http: Server closed" after Stop().
  Status Serve();

  // Stops accepting, lets requests in flight finish for up to `grace` (streams are ended and
  // idle connections closed at once), then closes whatever is left and makes Serve return. Safe
  // from any thread, more than once.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // Uploads: a POST to exactly `path` (query aside) is first shown to `router`, which may take
  // its body (see UploadRouter); its size bound then replaces `maxBodyBytes`, and its read
  // deadline is `readTimeout` from the last bytes received rather than for the whole request.
  // Call before Serve.
  void SetUploads(std::string path, UploadRouter router);

  // Open connections right now (for tests and diagnostics).
  size_t ActiveConnections() const;
  // Of those, the ones waiting for a request (new or kept alive).
  size_t IdleConnections() const;

  const ServerOptions& options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::gateway
