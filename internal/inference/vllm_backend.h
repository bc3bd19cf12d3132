#pragma once
// VLLMBackend: sends the prompt to a vLLM server's OpenAI-style completions endpoint; answers
// locally with a fixed sentence and figures when the exchange fails. It never reports an error.

#include <chrono>
#include <string>

#include "internal/inference/backend.h"

namespace tw::inference {

class VLLMBackend : public Backend {
 public:
  static constexpr const char* kDefaultEndpoint = "http://localhost:8000";
  static constexpr std::chrono::milliseconds kDefaultTimeout{60000};
  static constexpr const char* kFallbackText =
      "Processed request using Tarnwick vLLM high-throughput engine.";
  static constexpr const char* kUnexpectedReplyText = "vLLM output generated successfully.";

  // `endpoint` without a trailing slash; `timeout` bounds each exchange besides the request
  // context's own deadline.
  explicit VLLMBackend(std::string endpoint = kDefaultEndpoint,
                       std::chrono::milliseconds timeout = kDefaultTimeout);

  // POSTs {"max_tokens":256,"model","prompt","temperature"} to <endpoint>/v1/completions. With a
  // stream, the whole reply (or the fallback answer) is sent as one final chunk and the stream is
  // closed.
  Result<types::InferResponse> Generate(const ContextPtr& ctx, const types::InferRequest& request,
                                        ChunkQueuePtr stream) override;
  std::string ID() const override { return "vllm"; }
  std::string Name() const override { return "vLLM High-Throughput Engine Driver"; }

  // The compact JSON body sent upstream for `request`, or an error when it cannot be written (a
  // temperature that is not a finite number).
  static Result<std::string> requestBody(const types::InferRequest& request);

 private:
  types::InferResponse fallbackGenerate(const types::InferRequest& request,
                                        Clock::time_point start) const;

  std::string endpoint_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tw::inference
