#pragma once
// Error replies of the OpenAI-compatible surface: {"error":{"message","type","param","code"}},
// the body that the OpenAI client libraries read their error text from. "param" and "code" are
// null when empty.
//
// One table maps a status to its error type and default code:
//   400, 404, 405, 413 -> "invalid_request_error"  (405 "method_not_allowed", 413
//                         "request_too_large")
//   401                -> "invalid_request_error", code "invalid_api_key"
//   429                -> "rate_limit_error", code "rate_limit_exceeded"
//   anything else      -> "server_error"

#include <string>
#include <string_view>

#include "pkg/types/records.h"

namespace tw::openai {

struct OpenAIError {
  int Status = 500;
  std::string Message;
  std::string Type;
  std::string Param;  // null when empty
  std::string Code;   // null when empty
};

// An error of `status` with the table's type and default code.
OpenAIError ErrorForStatus(int status, std::string message);
// 400 "invalid_request_error" naming the offending request field.
OpenAIError InvalidRequest(std::string message, std::string param = {});
// 404 "The model '<name>' does not exist", param "model", code "model_not_found".
OpenAIError ModelNotFound(std::string_view name);
// 404 for a path of the surface that has no operation: "Invalid URL (<method> <path>)".
OpenAIError UnknownURL(std::string_view method, std::string_view path);
// An engine failure (APIError with its own status code) in this shape.
OpenAIError FromEngineError(const types::APIError& err);

// The reply body: compact JSON with one newline after it.
std::string WriteError(const OpenAIError& err);

}  // namespace tw::openai
