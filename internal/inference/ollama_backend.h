#pragma once
// OllamaBackend: forwards the prompt to an Ollama server's non-streaming generate endpoint and
// returns its reply; answers locally with a fixed sentence when the server cannot be reached or
// does not answer with status 200. It never reports an error.

#include <chrono>
#include <string>

#include "internal/inference/backend.h"

namespace tw::inference {

class OllamaBackend : public Backend {
 public:
  static constexpr const char* kDefaultBaseURL = "http://localhost:11434";
  static constexpr std::chrono::milliseconds kDefaultTimeout{60000};
  static constexpr const char* kFallbackText =
      "Processed request using Tarnwick Ollama compatibility mode.";
  static constexpr const char* kEmptyReplyText = "Processed via Ollama compatibility driver.";

  // `baseURL` without a trailing slash; `timeout` bounds each exchange (connection, request and
  // reading the reply), besides the request context's own deadline.
  explicit OllamaBackend(std::string baseURL = kDefaultBaseURL,
                         std::chrono::milliseconds timeout = kDefaultTimeout);

  // POSTs {"model","prompt","stream":false} to <baseURL>/api/generate. With a stream, the reply is
  // sent word by word (each word followed by one space), then a bare final chunk; the fallback
  // answer is sent as one final chunk. The stream is closed on every path.
  Result<types::InferResponse> Generate(const ContextPtr& ctx, const types::InferRequest& request,
                                        ChunkQueuePtr stream) override;
  std::string ID() const override { return "ollama"; }
  std::string Name() const override { return "Ollama Upstream API Driver"; }

  // The compact JSON body sent upstream for `request`, or an error when it cannot be written.
  static Result<std::string> requestBody(const types::InferRequest& request);

 private:
  types::InferResponse fallbackGenerate(const types::InferRequest& request,
                                        Clock::time_point start) const;

  std::string baseURL_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tw::inference
