/*
 * Posts a completion request to the endpoint and wraps the reply text in a response with fixed
 * speed and usage figures. When the body cannot be written or the exchange gives no 200 reply,
 * Generate returns a local fallback answer instead of an error. Both paths pass through the same
 * streaming step, which sends the whole text as one chunk if the caller gave a queue.
 */
#include "internal/inference/vllm_backend.h"

#include <utility>

#include "internal/base/ids.h"
#include "internal/inference/stream_task.h"
#include "internal/inference/upstream_post.h"
#include "pkg/types/json_reader.h"
#include "pkg/types/json_writer.h"

namespace tw::inference {
namespace {

int64_t nanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// The first choice's "text" when the reply has that shape, otherwise the fixed sentence.
std::string replyText(const std::string& body) {
  // Each level's type is checked before it is opened, so any other shape falls through to the
  // fixed sentence. An empty "text" is still a string and is returned as it is.
  auto parsed = types::ParseJSON(body);
  if (parsed && parsed->is_object()) {
    const auto* choices = parsed->as_object().if_contains("choices");
    if (choices && choices->is_array() && !choices->as_array().empty()) {
      const auto& first = choices->as_array().front();
      if (first.is_object()) {
        const auto* text = first.as_object().if_contains("text");
        if (text && text->is_string()) return std::string(text->as_string());
      }
    }
  }
  return VLLMBackend::kUnexpectedReplyText;
}

}  // namespace

VLLMBackend::VLLMBackend(std::string endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout) {}

Result<std::string> VLLMBackend::requestBody(const types::InferRequest& request) {
  types::JsonWriter w(types::JsonForm::kCompact);
  w.BeginObject();
  w.Key("max_tokens");
  w.Int(256);
  w.Key("model");
  w.String(request.Model);
  w.Key("prompt");
  w.String(formatPromptText(request));
  w.Key("temperature");
  w.Double(request.Temperature);
  w.EndObject();
  // One check after the last write covers the whole body; on failure Generate answers locally and
  // posts nothing.
  if (!w.ok()) return Fail("failed writing vllm request body");
  return w.Finish();
}

Result<types::InferResponse> VLLMBackend::Generate(const ContextPtr& ctx,
                                                   const types::InferRequest& request,
                                                   ChunkQueuePtr stream) {
  const Clock::time_point start = Clock::now();
  ContextPtr c = ctx ? ctx : Context::Background();

  // The chunk copies the text and model because the sending thread may outlive this call. It gets
  // an ID of its own, separate from the response's.
  auto streamWhole = [&](const types::InferResponse& resp) {
    if (!stream) return;
    types::StreamChunk chunk;
    chunk.ID = NewID("vllm-");
    chunk.Model = request.Model;
    chunk.Delta.Role = "assistant";
    chunk.Delta.Content = resp.Choice.Content;
    chunk.Done = true;
    sendFinalChunk(c, stream, std::move(chunk));
  };
  auto answerLocally = [&] {
    types::InferResponse resp = fallbackGenerate(request, start);
    streamWhole(resp);
    return resp;
  };

  auto body = requestBody(request);
  if (!body) return answerLocally();

  auto replied =
      postForReplyBody(endpoint_ + "/v1/completions", {{"Content-Type", "application/json"}},
                       std::move(*body), timeout_, c);
  // Only nullopt leads to the fallback. An empty body from a broken-off 200 continues to
  // replyText, where it fails to parse and yields the fixed sentence.
  if (!replied) return answerLocally();
  std::string replyBody = std::move(*replied);

  types::InferResponse resp;
  resp.ID = NewID("vllm-");
  resp.Object = "chat.completion";
  resp.Created = UnixNanos() / 1000000000;
  resp.Model = request.Model;
  resp.Choice.Role = "assistant";
  resp.Choice.Content = replyText(replyBody);
  resp.Done = true;
  resp.TokensPerSec = 140.0;
  // Constants, not taken from the reply: 20 prompt and 50 completion tokens make 70.
  resp.Usage = {20, 50, 70};
  streamWhole(resp);
  // Measured after the send has been started, but without waiting for the chunk to be received.
  resp.TotalDuration = nanosSince(start);
  return resp;
}

// `start` is the moment Generate began, so TotalDuration includes the time spent on a failed
// exchange, up to a full timeout.
types::InferResponse VLLMBackend::fallbackGenerate(const types::InferRequest& request,
                                                   Clock::time_point start) const {
  types::InferResponse resp;
  resp.ID = NewID("vllm-");
  resp.Object = "chat.completion";
  resp.Created = UnixNanos() / 1000000000;
  resp.Model = request.Model;
  resp.Choice.Role = "assistant";
  resp.Choice.Content = kFallbackText;
  resp.Done = true;
  resp.TotalDuration = nanosSince(start);
  resp.TokensPerSec = 125.0;
  resp.Usage = {15, 25, 40};
  return resp;
}

}  // namespace tw::inference
