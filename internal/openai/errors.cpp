#include "internal/openai/errors.h"

#include "pkg/types/json_writer.h"

namespace tw::openai {

namespace {

struct ErrorKind {
  std::string_view type;
  std::string_view code;
};

ErrorKind kindForStatus(int status) {
  switch (status) {
    case 400:
    case 404:
      return {"invalid_request_error", ""};
    case 401:
      return {"invalid_request_error", "invalid_api_key"};
    case 405:
      return {"invalid_request_error", "method_not_allowed"};
    case 413:
      return {"invalid_request_error", "request_too_large"};
    case 429:
      return {"rate_limit_error", "rate_limit_exceeded"};
    default:
      return {"server_error", ""};
  }
}

void stringOrNull(types::JsonWriter& w, std::string_view s) {
  if (s.empty()) {
    w.Null();
  } else {
    w.String(s);
  }
}

}  // namespace

OpenAIError ErrorForStatus(int status, std::string message) {
  const ErrorKind kind = kindForStatus(status);
  return OpenAIError{status, std::move(message), std::string(kind.type), "",
                     std::string(kind.code)};
}

OpenAIError InvalidRequest(std::string message, std::string param) {
  OpenAIError err = ErrorForStatus(400, std::move(message));
  err.Param = std::move(param);
  return err;
}

OpenAIError ModelNotFound(std::string_view name) {
  OpenAIError err = ErrorForStatus(404, "The model '" + std::string(name) + "' does not exist");
  err.Param = "model";
  err.Code = "model_not_found";
  return err;
}

OpenAIError UnknownURL(std::string_view method, std::string_view path) {
  return ErrorForStatus(404, "Invalid URL (" + std::string(method) + " " + std::string(path) + ")");
}

OpenAIError FromEngineError(const types::APIError& err) {
  return ErrorForStatus(static_cast<int>(err.Code), err.Message);
}

std::string WriteError(const OpenAIError& err) {
  types::JsonWriter w(types::JsonForm::kLine);
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("message");
  w.String(err.Message);
  w.Key("type");
  w.String(err.Type);
  w.Key("param");
  stringOrNull(w, err.Param);
  w.Key("code");
  stringOrNull(w, err.Code);
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

}  // namespace tw::openai
