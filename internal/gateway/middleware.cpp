#include "internal/gateway/middleware.h"

#include "internal/gateway/errors.h"
#include "internal/gateway/router.h"

namespace tw::gateway {

Middleware::Middleware(auth::Authenticator& authenticator, auth::RateLimiter& rateLimiter)
    : authenticator_(authenticator), rateLimiter_(rateLimiter) {}

const http::fields& Middleware::CorsFields() {
  static const http::fields kCors = [] {
    http::fields f;
    f.set("Access-Control-Allow-Origin", "*");
    f.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS, DELETE");
    f.set("Access-Control-Allow-Headers",
          "Content-Type, Authorization, X-Tarnwick-Key, X-Tarnwick-Org");
    return f;
  }();
  return kCors;
}

Handler Middleware::Wrap(Handler next) const {
  return [this, next = std::move(next)](Request& r) {
    Response response = check(r, next);
    SetFields(response, CorsFields());
    return response;
  };
}

bool Middleware::KeyAccepted(const Request& r) const {
  std::string_view key = r.Header("Authorization");
  // Field values arrive without trailing white space, so "Bearer " with nothing after it reads
  // as "Bearer": the prefix with an empty key.
  if (key == "Bearer") {
    key = {};
  } else if (key.starts_with("Bearer ")) {
    key.remove_prefix(7);
  }
  if (key.empty()) key = r.Header("X-Tarnwick-Key");
  return authenticator_.ValidateKey(key).second;
}

Middleware::Verdict Middleware::Admit(const Request& r) const {
  if (r.method == "OPTIONS") return Verdict::kPreflight;
  const auth::AuditRequest audit{r.path, r.peer, r.Header("X-Forwarded-For"),
                                 r.Header("X-Tarnwick-Org")};
  if (!rateLimiter_.Allow(r.peer)) {
    authenticator_.AuditLog(audit, "RATE_LIMIT_EXCEEDED", 429);
    return Verdict::kRateLimited;
  }
  if (!KeyAccepted(r)) {
    authenticator_.AuditLog(audit, "UNAUTHORIZED", 401);
    return Verdict::kUnauthorized;
  }
  authenticator_.AuditLog(audit, "REQUEST_SUCCESS", 200);
  return Verdict::kAdmitted;
}

Response Middleware::check(Request& r, const Handler& next) const {
  switch (Admit(r)) {
    case Verdict::kPreflight:
      return Reply{};
    case Verdict::kRateLimited:
      return writeAPIError(ApiError::kRateLimit, "rate limit exceeded");
    case Verdict::kUnauthorized:
      return writeAPIError(ApiError::kAuth, "unauthorized or invalid API key");
    case Verdict::kAdmitted:
      break;
  }
  return next(r);
}

}  // namespace tw::gateway
