#include "internal/inference/sglang_backend.h"

#include <chrono>
#include <utility>

#include "internal/base/ids.h"
#include "internal/inference/stream_task.h"

namespace tw::inference {

SGLangBackend::SGLangBackend(std::string endpoint) : endpoint_(std::move(endpoint)) {}

Result<types::InferResponse> SGLangBackend::Generate(const ContextPtr& ctx,
                                                     const types::InferRequest& request,
                                                     ChunkQueuePtr stream) {
  const Clock::time_point start = Clock::now();
  std::string id = NewID("sglang-");

  if (stream) {
    types::StreamChunk chunk;
    chunk.ID = id;
    chunk.Model = request.Model;
    chunk.Delta.Role = "assistant";
    chunk.Delta.Content = kReplyText;
    chunk.Done = true;
    sendFinalChunk(ctx ? ctx : Context::Background(), stream, std::move(chunk));
  }

  types::InferResponse resp;
  resp.ID = std::move(id);
  resp.Object = "chat.completion";
  resp.Created = UnixNanos() / 1000000000;
  resp.Model = request.Model;
  resp.Choice.Role = "assistant";
  resp.Choice.Content = kReplyText;
  resp.Done = true;
  resp.TokensPerSec = 110.0;
  resp.Usage = {15, 25, 40};
  resp.TotalDuration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return resp;
}

}  // namespace tw::inference
