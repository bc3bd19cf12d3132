#pragma once
// Forwarding of the OpenAI-style routes to a local model server on 127.0.0.1
// (TW_MODEL_SERVER_PORT).
//
// The forwarder sends the incoming method, path, query and body to http://127.0.0.1:<port> with the
// single request header "Content-Type: application/json" (the caller's own headers, keys
// included, never reach the target). The reply's status, headers and body come back, except
// response headers whose lower-case name begins with "access-control-", "Set-Cookie", and the
// hop-by-hop fields whose framing the gateway's own writer decides. The body is passed on piece by
// piece as it arrives; a declared length is kept (a body cut short then closes the connection).
//
// Replies of the forwarder itself (through writeAPIError):
//   503 "Configure TW_MODEL_SERVER_PORT with a different local port from Engine."/
//       "ConfigurationError"  for every request, when the port text is unusable;
//   405 "Method not supported"/"InvalidMethod" with "Allow: <method>" for another method;
//   502 "Start the local model server on the configured port."/"ModelServerUnavailable" when the
//       target cannot be reached or fails before its reply head.

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/gateway/http.h"
#include "internal/gateway/worker_pool.h"

namespace tw::gateway {

// The target port named by `portText`: decimal digits with an optional leading sign (leading
// zeros allowed), in 1..65535 and different from `ownPort`; nothing otherwise.
std::optional<uint16_t> ParseModelServerPort(std::string_view portText, int64_t ownPort);

// The forwarding handler for one route accepting only `method` ("POST" or "GET"). `ownPort` is
// the gateway's own configured port. The handler holds no state between requests; the exchange
// runs on the general lane of `pools` and is bound to the request's context, so a caller that
// hangs up ends it.
Handler NewModelServerForwarder(std::string_view portText, std::string_view method, int64_t ownPort,
                                WorkerPools& pools);

}  // namespace tw::gateway
