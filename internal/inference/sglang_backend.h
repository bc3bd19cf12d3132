#pragma once
// SGLangBackend: answers every request locally with a fixed sentence and fixed figures. It holds
// an endpoint but makes no network call, and never reports an error.

#include <string>

#include "internal/inference/backend.h"

namespace tw::inference {

class SGLangBackend : public Backend {
 public:
  static constexpr const char* kDefaultEndpoint = "http://localhost:30000";
  static constexpr const char* kReplyText =
      "Processed request using Tarnwick SGLang structured inference backend.";

  explicit SGLangBackend(std::string endpoint = kDefaultEndpoint);

  // With a stream, the whole reply is sent as one final chunk and the stream is closed.
  Result<types::InferResponse> Generate(const ContextPtr& ctx, const types::InferRequest& request,
                                        ChunkQueuePtr stream) override;
  // The one final chunk Generate streams, as a paced source.
  std::unique_ptr<ChunkSource> OpenPacedStream(const types::InferRequest& request) override;
  std::string ID() const override { return "sglang"; }
  std::string Name() const override { return "SGLang Structured Inference Driver"; }

  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
};

}  // namespace tw::inference
