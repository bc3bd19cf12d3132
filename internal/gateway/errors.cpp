#include "internal/gateway/errors.h"

#include <boost/beast/http/status.hpp>

#include "pkg/types/json_records.h"

namespace tw::gateway {

ErrorKind KindOf(ApiError e) {
  switch (e) {
    case ApiError::kAuth:
      return {401, "AuthError"};
    case ApiError::kRateLimit:
      return {429, "RateLimitError"};
    case ApiError::kInvalidMethod:
      return {405, "InvalidMethod"};
    case ApiError::kInvalidPayload:
      return {400, "InvalidPayload"};
    case ApiError::kInvalidJSON:
      return {400, "InvalidJSON"};
    case ApiError::kInference:
      return {500, "InferenceError"};
    case ApiError::kModelNotFound:
      return {404, "ModelNotFound"};
    case ApiError::kBenchmark:
      return {500, "BenchmarkError"};
    case ApiError::kUnload:
      return {400, "UnloadError"};
    case ApiError::kConfiguration:
      return {503, "ConfigurationError"};
    case ApiError::kModelServerUnavailable:
      return {502, "ModelServerUnavailable"};
    case ApiError::kPayloadTooLarge:
      return {413, "PayloadTooLarge"};
    case ApiError::kHeadersTooLarge:
      return {431, "RequestHeaderFieldsTooLarge"};
    case ApiError::kBadRequest:
      return {400, "BadRequest"};
    case ApiError::kNotImplemented:
      return {501, "NotImplemented"};
    case ApiError::kServerBusy:
      return {503, "ServerBusy"};
    case ApiError::kPullLimit:
      return {503, "PullLimitError"};
    case ApiError::kInvalidRequest:
      return {400, "InvalidRequest"};
  }
  return {500, "InferenceError"};
}

std::string_view ReasonPhrase(unsigned status) {
  // Beast's table names 413 by its newer title, and knows the unregistered 444 and 499; error
  // replies keep the registered phrases they always carried.
  if (status == 413) return "Request Entity Too Large";
  if (status == 444 || status == 499) return {};
  const std::string_view phrase = http::obsolete_reason(static_cast<http::status>(status));
  return phrase == "<unknown-status>" ? std::string_view{} : phrase;
}

Reply writeAPIError(unsigned status, std::string_view message, std::string_view type) {
  types::APIError err;
  err.Code = status;
  err.Status = std::string(ReasonPhrase(status));
  err.Message = std::string(message);
  err.Type = std::string(type);
  types::JsonWriter jw(types::JsonForm::kLine);
  types::Write(jw, err);
  return JsonReply(status, jw.Finish());
}

Reply writeAPIError(ApiError e, std::string_view message) {
  const ErrorKind kind = KindOf(e);
  return writeAPIError(kind.status, message, kind.type);
}

}  // namespace tw::gateway
