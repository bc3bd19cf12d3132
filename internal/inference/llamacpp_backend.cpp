/*
 * Answers a request without running a model: the formatted prompt picks one of two fixed texts,
 * which is then cut into words. Generate returns the whole response and, given a queue, hands a
 * WordSource to a background task that sleeps between chunks. OpenPacedStream returns the same
 * kind of source and leaves the pausing to its caller. Both take the start time before composing
 * the reply, so the speed in the final chunk covers the pauses too.
 */
#include "internal/inference/llamacpp_backend.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>
#include <vector>

#include "internal/base/ids.h"
#include "internal/inference/stream_task.h"

namespace tw::inference {
namespace {

int64_t nanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// The reply word by word, then the final chunk with the speed measured from `start`.
class WordSource final : public ChunkSource {
 public:
  WordSource(std::string id, std::string model, std::vector<std::string> words,
             Clock::time_point start)
      : id_(std::move(id)), model_(std::move(model)), words_(std::move(words)), start_(start) {}

  // `next_` runs one past the words: for 10 words, 0 to 9 give words, 10 gives the final chunk,
  // and at 11 the source stays exhausted.
  std::optional<PacedChunk> Next() override {
    if (next_ > words_.size()) return std::nullopt;
    PacedChunk out;
    out.chunk.ID = id_;
    out.chunk.Model = model_;
    if (next_ < words_.size()) {
      out.chunk.Delta.Role = "assistant";
      // The space leads the word, so joined chunks give single-spaced text with nothing trailing.
      out.chunk.Delta.Content = next_ == 0 ? words_[next_] : " " + words_[next_];
      out.pauseAfter = LlamaCppBackend::kWordPace;
    } else {
      out.chunk.Done = true;
      out.chunk.TokensPerSec = perSecond(static_cast<int64_t>(words_.size()), nanosSince(start_));
    }
    ++next_;
    return out;
  }

 private:
  std::string id_;
  std::string model_;
  std::vector<std::string> words_;
  Clock::time_point start_;
  size_t next_ = 0;
};

}  // namespace

std::string generateLlamaCppOutput(std::string_view /*model*/, std::string_view promptText) {
  std::string lower(promptText);
  // tolower is undefined for negative values, so bytes go through unsigned char first.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("go") != std::string::npos || lower.find("code") != std::string::npos) {
    return std::string(kLlamaCppCodeReply);
  }
  return std::string(kLlamaCppSentenceReply);
}

Result<types::InferResponse> LlamaCppBackend::Generate(const ContextPtr& ctx,
                                                       const types::InferRequest& request,
                                                       ChunkQueuePtr stream) {
  const Clock::time_point start = Clock::now();
  std::string id = NewID("chatcmpl-tw-");

  const std::string prompt = formatPromptText(request);
  std::string reply = generateLlamaCppOutput(request.Model, prompt);
  std::vector<std::string> words = splitWords(reply);

  if (stream) {
    // The task calls methods on its context, so a null `ctx` is replaced before it is captured.
    ContextPtr c = ctx ? ctx : Context::Background();
    // The source gets copies, because `id` and `words` are still needed for the response below and
    // the task can outlive this call.
    std::shared_ptr<ChunkSource> source =
        std::make_shared<WordSource>(id, request.Model, words, start);
    startStreamTask(stream, [c, source](types::ChunkQueue& q) {
      // Checked before a chunk is taken, so a context that has already ended sends nothing.
      while (!c->Done()) {
        auto next = source->Next();
        // Only `chunk` is moved out, so `pauseAfter` can still be read on the next line.
        if (!next || !q.Send(std::move(next->chunk), c)) return;
        if (next->pauseAfter.count() > 0) c->WaitFor(next->pauseAfter);
      }
    });
  }

  // Taken without waiting for the task, so the pauses do not count towards this total.
  const int64_t total = nanosSince(start);
  types::InferResponse resp;
  resp.ID = std::move(id);
  resp.Object = "chat.completion";
  resp.Created = UnixNanos() / 1000000000;
  resp.Model = request.Model;
  resp.Choice.Role = "assistant";
  resp.Choice.Content = std::move(reply);
  resp.Done = true;
  resp.TotalDuration = total;
  resp.LoadDuration = kLoadDurationNs;
  resp.EvalDuration = total - kLoadDurationNs;
  resp.PromptEvalCount = EstimateTokens(prompt);
  resp.EvalCount = words.empty() ? 1 : static_cast<int64_t>(words.size());
  resp.TokensPerSec = perSecond(resp.EvalCount, total);
  resp.VRAMUsageMB = kVRAMUsageMB;
  resp.RoutingReason = "llama.cpp GGUF native backend execution";
  resp.Usage.PromptTokens = resp.PromptEvalCount;
  resp.Usage.CompletionTokens = resp.EvalCount;
  resp.Usage.TotalTokens = resp.PromptEvalCount + resp.EvalCount;
  return resp;
}

std::unique_ptr<ChunkSource> LlamaCppBackend::OpenPacedStream(const types::InferRequest& request) {
  const Clock::time_point start = Clock::now();
  const std::string reply = generateLlamaCppOutput(request.Model, formatPromptText(request));
  return std::make_unique<WordSource>(NewID("chatcmpl-tw-"), request.Model, splitWords(reply),
                                      start);
}

}  // namespace tw::inference
