#pragma once
// Every error reply of the API, from one table.
//
// An error reply is Content-Type "application/json", the status, and the compact JSON line
// {"code":<status>,"status":"<reason phrase>","message":"<message>","type":"<type>"} ("type"
// left out when empty; the reason phrase is "" for a code without one, such as 499). The
// connection layer's refusals (413, 431, 400, 501, 503) are written the same way.

#include <string_view>

#include "internal/gateway/http.h"

namespace tw::gateway {

// The kinds of error the gateway itself reports; each has one status and one type text.
enum class ApiError {
  kAuth,                    // 401 "AuthError"
  kRateLimit,               // 429 "RateLimitError"
  kInvalidMethod,           // 405 "InvalidMethod"
  kInvalidPayload,          // 400 "InvalidPayload"
  kInvalidJSON,             // 400 "InvalidJSON"
  kInference,               // 500 "InferenceError"
  kModelNotFound,           // 404 "ModelNotFound"
  kBenchmark,               // 500 "BenchmarkError"
  kUnload,                  // 400 "UnloadError"
  kConfiguration,           // 503 "ConfigurationError"
  kModelServerUnavailable,  // 502 "ModelServerUnavailable"
  kPayloadTooLarge,         // 413 "PayloadTooLarge"
  kHeadersTooLarge,         // 431 "RequestHeaderFieldsTooLarge"
  kBadRequest,              // 400 "BadRequest": a request that is not well-formed HTTP
  kNotImplemented,          // 501 "NotImplemented": a transfer coding other than chunked
  kServerBusy,              // 503 "ServerBusy": connection limits
  kPullLimit,               // 503 "PullLimitError": too many downloads at once
  kInvalidRequest,          // 400 "InvalidRequest": a generation setting that cannot be served
};

struct ErrorKind {
  unsigned status;
  std::string_view type;
};

// The status and type text of `e`.
ErrorKind KindOf(ApiError e);

// The standard reason phrase of a status code as error replies spell it, or "" for a code without
// one.
std::string_view ReasonPhrase(unsigned status);

// The error reply for `status`, `message` and `type` (left out of the body when empty).
Reply writeAPIError(unsigned status, std::string_view message, std::string_view type);
// The error reply for one of the gateway's own kinds.
Reply writeAPIError(ApiError e, std::string_view message);

}  // namespace tw::gateway
