#pragma once
// Byte-level HTTP for tests: a blocking TCP connection to 127.0.0.1 that sends exactly the bytes
// a test gives (malformed ones included) and reads replies with a time limit. Every read is
// bounded by its timeout, so a test never hangs on a silent server.
//
//   auto c = RawConn::Dial(port);
//   c->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto r = c->ReadResponse();           // status, headers, body (Content-Length or chunked)
//   EXPECT_EQ(r->status, 200);

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tw::testing {

using namespace std::chrono_literals;

struct RawResponse {
  int status = 0;
  std::string statusLine;  // "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // de-chunked
  std::vector<std::string> chunks;  // the chunk payloads of a chunked reply, in order
  bool chunked = false;

  // First value of a header (name matched ignoring case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port.
  static Result<std::unique_ptr<RawConn>> Dial(uint16_t port,
                                               std::chrono::milliseconds timeout = 5s);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Sends all bytes; false when the connection refuses them (reset, closed).
  bool Send(std::string_view bytes);
  // Half-closes the sending side.
  void CloseWrite();

  // Reads one reply (body framed by Content-Length, chunked coding, or the close). For a reply
  // to HEAD pass `headOnly`.
  Result<RawResponse> ReadResponse(std::chrono::milliseconds timeout = 5s, bool headOnly = false);
  // Reads until the peer closes or the timeout passes; returns what arrived.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = 5s);
  // Reads until `text` has arrived (returning everything up to and including it) or the peer
  // closes or the timeout passes (returning what arrived).
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout = 5s);
  // True when the peer closes (end of input or reset) within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);

  int fd() const { return fd_; }

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  // Reads more bytes into buffer_; 0 on close, -1 on timeout/error.
  int fill(std::chrono::steady_clock::time_point deadline);
  Result<std::string> readLine(std::chrono::steady_clock::time_point deadline);
  Result<std::string> readExact(size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// A free TCP port on 127.0.0.1 (bound and released; another process may take it meanwhile).
uint16_t FreePort();
// "http://127.0.0.1:<port>" with a port from FreePort: an address where nothing listens, for
// tests of refused connections.
std::string UnusedURL();

}  // namespace tw::testing
