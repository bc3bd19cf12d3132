/*
 * Sends the prompt upstream as one blocking exchange and turns whatever comes back into a
 * successful response. Generate builds the body, posts it and looks for the reply text; if the
 * body or the exchange fails it takes the local fallback, while a reply without usable text gets a
 * different fixed sentence. Streaming starts only once the full reply is in hand, so the chunks
 * are cut from finished text and sent without pauses.
 */
#include "internal/inference/ollama_backend.h"

#include <utility>
#include <vector>

#include "internal/base/ids.h"
#include "internal/inference/stream_task.h"
#include "internal/inference/upstream_post.h"
#include "pkg/types/json_reader.h"
#include "pkg/types/json_writer.h"

namespace tw::inference {

OllamaBackend::OllamaBackend(std::string baseURL, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)), timeout_(timeout) {}

Result<std::string> OllamaBackend::requestBody(const types::InferRequest& request) {
  types::JsonWriter w(types::JsonForm::kCompact);
  w.BeginObject();
  w.Key("model");
  w.String(request.Model);
  w.Key("prompt");
  // Messages are flattened into this one string, since the body has no field for them; sampling
  // settings such as the temperature are not sent.
  w.String(formatPromptText(request));
  w.Key("stream");
  // With streaming off, the reply comes as a single JSON object that can be parsed in one step.
  w.Bool(false);
  w.EndObject();
  if (!w.ok()) return Fail("failed writing ollama request body");
  return w.Finish();
}

Result<types::InferResponse> OllamaBackend::Generate(const ContextPtr& ctx,
                                                     const types::InferRequest& request,
                                                     ChunkQueuePtr stream) {
  const Clock::time_point start = Clock::now();
  ContextPtr c = ctx ? ctx : Context::Background();

  // Captures by reference, which holds because it is called only while Generate is still running.
  // The chunk takes its ID and text from the response, so both tell the same answer.
  auto answerLocally = [&] {
    types::InferResponse resp = fallbackGenerate(request, start);
    if (stream) {
      types::StreamChunk chunk;
      chunk.ID = resp.ID;
      chunk.Model = resp.Model;
      chunk.Delta = resp.Choice;
      chunk.Done = true;
      sendFinalChunk(c, stream, std::move(chunk));
    }
    return resp;
  };

  auto body = requestBody(request);
  if (!body) return answerLocally();

  auto replied = postForReplyBody(baseURL_ + "/api/generate", {}, std::move(*body), timeout_, c);
  if (!replied) return answerLocally();
  std::string replyBody = std::move(*replied);

  std::string reply;
  // A parse failure, a value that is not an object, and a missing or non-string key all leave
  // `reply` empty, so one check below covers them.
  if (auto parsed = types::ParseJSON(replyBody); parsed && parsed->is_object()) {
    if (const auto* v = parsed->as_object().if_contains("response"); v && v->is_string()) {
      reply = std::string(v->as_string());
    }
  }
  if (reply.empty()) reply = kEmptyReplyText;

  if (stream) {
    // The writer can outlive this call, so it holds its own model name, words and context pointer.
    startStreamTask(stream,
                    [c, model = request.Model, words = splitWords(reply)](types::ChunkQueue& q) {
                      for (const auto& word : words) {
                        types::StreamChunk chunk;
                        chunk.ID = NewID("chatcmpl-tw-");
                        chunk.Model = model;
                        chunk.Delta.Role = "assistant";
                        chunk.Delta.Content = word + " ";
                        // A failed send, for instance after cancellation, ends the stream without
                        // a final chunk.
                        if (!q.Send(std::move(chunk), c)) return;
                      }
                      types::StreamChunk last;
                      last.Done = true;
                      q.Send(std::move(last), c);
                    });
  }

  types::InferResponse resp;
  resp.ID = NewID("chatcmpl-tw-");
  resp.Object = "chat.completion";
  resp.Created = UnixNanos() / 1000000000;
  resp.Model = request.Model;
  resp.Choice.Role = "assistant";
  resp.Choice.Content = reply;
  resp.Done = true;
  // Counted on the raw prompt field, not on the flattened messages. The total divides the summed
  // bytes once, so it can exceed the two parts: 7 and 7 bytes count as 1 and 1, but 14 / 4 gives
  // 3.
  resp.Usage.PromptTokens = EstimateTokens(request.Prompt);
  resp.Usage.CompletionTokens = EstimateTokens(reply);
  resp.Usage.TotalTokens = static_cast<int64_t>((request.Prompt.size() + reply.size()) / 4);
  return resp;
}

types::InferResponse OllamaBackend::fallbackGenerate(const types::InferRequest& request,
                                                     Clock::time_point start) const {
  types::InferResponse resp;
  resp.ID = NewID("chatcmpl-tw-");
  resp.Object = "chat.completion";
  resp.Created = UnixNanos() / 1000000000;
  resp.Model = request.Model;
  resp.Choice.Role = "assistant";
  resp.Choice.Content = kFallbackText;
  resp.Done = true;
  // Counted from the start of Generate, so it includes the time lost on the failed exchange.
  resp.TotalDuration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  resp.Usage.PromptTokens = 10;
  resp.Usage.CompletionTokens = 10;
  resp.Usage.TotalTokens = 20;
  return resp;
}

}  // namespace tw::inference
