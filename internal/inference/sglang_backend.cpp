/*
 * Builds the fixed reply in memory in one of three forms: a complete response, a single chunk on
 * the caller's queue, or a one-item paced source. Both streamed forms come from wholeReplyChunk,
 * so they carry the same role, text and Done mark. The request contributes only its model name.
 */
#include "internal/inference/sglang_backend.h"

#include <chrono>
#include <utility>

#include "internal/base/ids.h"
#include "internal/inference/stream_task.h"

namespace tw::inference {

SGLangBackend::SGLangBackend(std::string endpoint) : endpoint_(std::move(endpoint)) {}

namespace {

// The whole reply as one final chunk.
class OneChunk final : public ChunkSource {
 public:
  explicit OneChunk(types::StreamChunk chunk) : chunk_(std::move(chunk)) {}
  std::optional<PacedChunk> Next() override {
    // The flag guards chunk_, which is moved out by the first call; later calls end the source
    // instead of handing out an emptied chunk.
    if (taken_) return std::nullopt;
    taken_ = true;
    return PacedChunk{std::move(chunk_), {}};
  }

 private:
  types::StreamChunk chunk_;
  bool taken_ = false;
};

types::StreamChunk wholeReplyChunk(std::string id, const std::string& model) {
  types::StreamChunk chunk;
  chunk.ID = std::move(id);
  chunk.Model = model;
  chunk.Delta.Role = "assistant";
  chunk.Delta.Content = SGLangBackend::kReplyText;
  chunk.Done = true;
  return chunk;
}

}  // namespace

std::unique_ptr<ChunkSource> SGLangBackend::OpenPacedStream(const types::InferRequest& request) {
  return std::make_unique<OneChunk>(wholeReplyChunk(NewID("sglang-"), request.Model));
}

Result<types::InferResponse> SGLangBackend::Generate(const ContextPtr& ctx,
                                                     const types::InferRequest& request,
                                                     ChunkQueuePtr stream) {
  const Clock::time_point start = Clock::now();
  std::string id = NewID("sglang-");

  if (stream) {
    // The chunk gets a copy of the ID, because the response below takes the original by move and
    // both must match. Sending runs on its own thread, so a full queue does not hold up Generate.
    sendFinalChunk(ctx ? ctx : Context::Background(), stream, wholeReplyChunk(id, request.Model));
  }

  types::InferResponse resp;
  resp.ID = std::move(id);
  resp.Object = "chat.completion";
  // Integer division drops the fraction: 1999999999 ns becomes 1 s.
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
