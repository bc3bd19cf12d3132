#pragma once
// A small synchronous HTTP client over libcurl, used for every outgoing exchange.
//
// Only http:// and https:// addresses are followed, redirects included; any other scheme fails
// like an unreachable address. TLS certificates are verified. Each call is independent (no shared
// handle), so calls may run on many threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tw::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  Headers headers;              // in arrival order, names as sent (of the final response)
  std::string body;             // empty when the request streamed its body through on_data
  int64_t content_length = -1;  // declared Content-Length, or -1 when none

  // First value of the named header (name matched without regard to case), or "".
  std::string Header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};  // sent when non-empty, or always for POST/PUT/PATCH
  // When set, the body is this file's content instead of `body`, read as it is sent (never held
  // whole in memory) and declared with its Content-Length. A file that cannot be opened fails the
  // exchange before it starts ("... : open <path>: <reason>").
  std::string body_file{};
  // Overall time limit of the exchange; zero means none.
  std::chrono::milliseconds timeout{0};
  // Optional: its deadline bounds the exchange and its cancellation aborts it.
  ContextPtr ctx{};
  // Fails the exchange when no bytes at all arrive for this long (whole seconds; zero means no
  // limit), while waiting for the reply as well as during the body.
  std::chrono::seconds stall_timeout{0};
  // Redirects to follow (0: none).
  int max_redirects = 0;
  // Called once with the final status and headers, before any body bytes.
  // Return false to abort the exchange.
  std::function<bool(const Response& head)> on_head{};
  // When set, body bytes are handed over as they arrive (in pieces of at most 32768 bytes)
  // instead of collected in Response::body. Return false to abort the exchange.
  std::function<bool(std::string_view piece)> on_data{};
  // Optional, with on_data: called each time every body byte received so far has been handed to
  // on_data and the exchange is about to wait for more from the network, and once more when the
  // exchange ends. One network receive may reach on_data as several pieces; the pieces between
  // two calls are the bytes that arrived together. It may also be called when nothing new
  // arrived. Return false to abort the exchange.
  std::function<bool()> on_received{};
};

// Performs the exchange. The error text names what failed, as in
// `Get "http://127.0.0.1:9/x": Couldn't connect to server`.
// An exchange aborted by a callback or by the context fails with "... : aborted" /
// the context's reason ("context canceled", "context deadline exceeded"). A reply without a
// readable status line fails with "...: malformed HTTP response" (on_head is not called). An
// exchange that runs past `timeout` or `stall_timeout` fails with "...: timed out waiting for
// the reply's headers" before any body byte has arrived, "...: timed out reading the reply" after.
Result<Response> Do(const Request& request);

// Percent-escapes `text` for use in a query string (space becomes '+', as in form encoding).
std::string QueryEscape(std::string_view text);

}  // namespace tw::http
