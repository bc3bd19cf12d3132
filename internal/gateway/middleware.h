#pragma once
// The checks in front of every API route, in this order: the CORS fields on every reply;
// OPTIONS answered at once (200, empty body, nothing audited); the per-client rate limit by peer
// address (429 "rate limit exceeded"/"RateLimitError", audited RATE_LIMIT_EXCEEDED); the API key
// from "Authorization" (an exact "Bearer " prefix removed) or, when that gives nothing,
// "X-Tarnwick-Key" (401 "unauthorized or invalid API key"/"AuthError", audited UNAUTHORIZED);
// otherwise the audit line REQUEST_SUCCESS with 200 (written before the handler runs, whatever
// it then answers) and the handler.
//
// Thread-safe: holds only references; the rate limiter and key checker lock their own state.

#include "internal/auth/authenticator.h"
#include "internal/auth/rate_limiter.h"
#include "internal/gateway/http.h"

namespace tw::gateway {

class Middleware {
 public:
  Middleware(auth::Authenticator& authenticator, auth::RateLimiter& rateLimiter);

  // `next` behind the checks.
  Handler Wrap(Handler next) const;

  // The CORS fields every reply of a wrapped route carries.
  static const http::fields& CorsFields();

  // What the checks decided for one request. The audit line (when there is one) is written.
  enum class Verdict { kPreflight, kRateLimited, kUnauthorized, kAdmitted };
  // Runs the checks in the order above without answering, for a surface that writes its refusals
  // in its own error shape.
  Verdict Admit(const Request& r) const;
  // Whether the request's API key is accepted, by the same reading as Admit, with no audit line
  // and no rate-limit token (a look at an upload's header before its body is read).
  bool KeyAccepted(const Request& r) const;

 private:
  Response check(Request& r, const Handler& next) const;

  auth::Authenticator& authenticator_;
  auth::RateLimiter& rateLimiter_;
};

}  // namespace tw::gateway
