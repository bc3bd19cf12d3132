#include "internal/inference/native_generation.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/models/sampler.h"
#include "internal/models/stop_strings.h"

namespace tw::inference {
namespace {

types::APIError apiError(int64_t code, std::string status, std::string message) {
  return types::APIError{code, std::move(status), std::move(message), ""};
}

models::SamplingParams samplingOf(const GenerationSettings& s) {
  models::SamplingParams p;
  p.temperature = s.temperature;
  p.topK = s.topK;
  p.topP = s.topP;
  p.minP = s.minP;
  p.repetitionPenalty = s.repetitionPenalty;
  p.frequencyPenalty = s.frequencyPenalty;
  p.presencePenalty = s.presencePenalty;
  p.repeatLastN = kRepeatLastN;
  p.seed = s.seed;
  return p;
}

}  // namespace

NativePrompt BuildNativePrompt(const NativeModel& model, const types::InferRequest& request,
                               std::string_view entrySystemPrompt) {
  NativePrompt out;
  const tokenizer::Tokenizer& tok = *model.tokenizer;
  if (request.RawPrompt) {
    out.text = request.Prompt;
    out.tokens = tok.Encode(out.text, tok.AddBos(), /*parseSpecial=*/true);
    return out;
  }
  std::vector<tokenizer::ChatTurn> turns;
  bool hasSystem = false;
  if (request.Messages && !request.Messages->empty()) {
    for (const types::ChatMessage& m : *request.Messages) {
      hasSystem = hasSystem || m.Role == "system";
      turns.push_back({m.Role, m.Content});
    }
  } else {
    turns.push_back({"user", request.Prompt});
  }
  if (!hasSystem) {
    std::optional<std::string> system;
    if (!request.SystemPrompt.empty()) {
      system = request.SystemPrompt;
    } else if (!entrySystemPrompt.empty()) {
      system = std::string(entrySystemPrompt);
    } else {
      system = model.chatTemplate.DefaultSystem();
    }
    if (system) turns.insert(turns.begin(), {"system", std::move(*system)});
  }
  out.text = model.chatTemplate.Format(turns, /*addGenerationPrompt=*/true);
  // The template writes the BOS text itself where its family has one.
  out.tokens = tok.Encode(out.text, /*addBos=*/false, /*parseSpecial=*/true);
  return out;
}

namespace {

// What the scheduler's thread hands the generation's own thread: the tokens in order, then the
// summary. The callbacks only queue and notify, so a slow reader never holds a step up.
struct TokenChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int32_t> tokens;
  std::optional<models::GenerationSummary> done;
};

}  // namespace

std::expected<NativeReply, types::APIError> GenerateNative(const ContextPtr& ctx,
                                                           const NativeModel& model,
                                                           const NativePrompt& prompt,
                                                           const GenerationSettings& settings,
                                                           const PieceSink& sink) {
  const models::DecoderModel& decoder = *model.decoder;
  const tokenizer::Tokenizer& tok = *model.tokenizer;
  const int64_t context = decoder.config().context;
  const auto promptCount = static_cast<int64_t>(prompt.tokens.size());
  if (promptCount >= context) {
    return std::unexpected(apiError(
        400, "Bad Request",
        fmt::format("prompt is too long: {} tokens, the context is {}", promptCount, context)));
  }
  if (promptCount == 0) {
    return std::unexpected(apiError(400, "Bad Request", "prompt is empty"));
  }
  int64_t limit = context - promptCount;
  if (settings.maxTokens > 0) limit = std::min(limit, settings.maxTokens);

  NativeReply reply;
  reply.promptTokens = promptCount;
  const auto cancelled = [&] {
    return std::unexpected(
        apiError(499, "Client Closed Request", "inference request cancelled by client"));
  };
  if (ctx->Done()) return cancelled();

  auto channel = std::make_shared<TokenChannel>();
  models::GenerationRequest request;
  request.prompt = prompt.tokens;
  request.options.maxTokens = limit;
  request.options.endIds = model.endIds;
  request.options.context = ctx;
  request.options.sampler = [sampler = std::make_shared<models::Sampler>(samplingOf(settings))](
                                std::span<float> logits, std::span<const int32_t> history) {
    return sampler->Sample(logits, history);
  };
  request.onToken = [channel](int32_t token) {
    {
      std::lock_guard lock(channel->mu);
      channel->tokens.push_back(token);
    }
    channel->cv.notify_one();
  };
  request.onDone = [channel](const models::GenerationSummary& s) {
    {
      std::lock_guard lock(channel->mu);
      channel->done = s;
    }
    channel->cv.notify_one();
  };
  auto handle = model.scheduler->Submit(std::move(request));
  if (!handle) return std::unexpected(apiError(500, "Inference Failure", handle.error().message()));

  std::vector<std::string> stops = settings.stop;
  for (std::string& s : model.chatTemplate.StopTexts()) stops.push_back(std::move(s));
  models::StopStringFilter filter(std::move(stops));
  tokenizer::Detokenizer detok(tok);
  bool readerGone = false;
  const auto emit = [&](const std::string& piece) {
    if (piece.empty() || readerGone) return;
    reply.text += piece;
    if (sink && !sink(piece)) readerGone = true;
  };

  // Takes the tokens as they come until the generation ends, the reply meets a stop string or
  // the reader goes; the scheduler checks the context before every step.
  bool stoppedHere = false;
  models::GenerationSummary summary;
  for (;;) {
    std::deque<int32_t> batch;
    bool ended = false;
    {
      std::unique_lock lock(channel->mu);
      channel->cv.wait(lock, [&] { return !channel->tokens.empty() || channel->done; });
      batch.swap(channel->tokens);
      if (channel->done) {
        summary = *channel->done;
        ended = true;
      }
    }
    for (const int32_t id : batch) {
      if (stoppedHere) break;
      ++reply.completionTokens;
      emit(filter.Push(detok.Push(id)));
      if (readerGone || filter.stopped()) {
        (*handle)->Cancel();
        stoppedHere = true;
      }
    }
    if (ended) break;
  }
  if (model.metrics) {
    model.metrics->RecordGeneration(GenerationRecord{.promptTokens = promptCount,
                                                     .reusedTokens = summary.reusedTokens,
                                                     .generatedTokens = reply.completionTokens,
                                                     .timeToFirstToken = summary.timeToFirstToken,
                                                     .total = summary.total});
  }
  if (readerGone) return cancelled();
  // A stop string ends the reply whatever the generation did after it (it may have ended in the
  // same step by its length or an end id).
  if (stoppedHere) summary.finish = models::FinishReason::Cancelled;
  switch (summary.finish) {
    case models::FinishReason::EndOfGeneration:
      reply.finishReason = "stop";
      break;
    case models::FinishReason::Length:
      reply.finishReason = "length";
      break;
    case models::FinishReason::Cancelled:
      if (stoppedHere) {
        reply.finishReason = "stop";  // at a stop string
      } else if (ctx->Err() == ContextEnd::kDeadlineExceeded) {
        reply.finishReason = "length";
      } else {
        return cancelled();
      }
      break;
    case models::FinishReason::Failed:
    case models::FinishReason::Running:
      return std::unexpected(apiError(
          500, "Inference Failure",
          summary.error ? summary.error->message() : std::string("the generation did not end")));
  }
  if (!filter.stopped()) {
    emit(filter.Push(detok.Flush()));
    emit(filter.Flush());
  }
  if (readerGone) return cancelled();
  reply.reusedTokens = summary.reusedTokens;
  reply.promptNanos = summary.timeToFirstToken.count();
  reply.evalNanos = (summary.total - summary.timeToFirstToken).count();
  return reply;
}

}  // namespace tw::inference
