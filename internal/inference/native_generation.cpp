#include "internal/inference/native_generation.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/models/sampler.h"
#include "internal/models/stop_strings.h"

namespace tw::inference {
namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t nanosSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
}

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

std::expected<NativeReply, types::APIError> GenerateNative(const ContextPtr& ctx,
                                                           const NativeModel& model,
                                                           const NativePrompt& prompt,
                                                           const GenerationSettings& settings,
                                                           kernels::ComputePool& pool,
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

  models::KVCache cache = decoder.NewCache();
  std::vector<float> logits(static_cast<size_t>(decoder.config().vocab));
  const auto start = SteadyClock::now();
  models::SequenceBatch step{&cache, prompt.tokens, logits.data(), false};
  if (auto ok = decoder.Forward(pool, std::span(&step, 1)); !ok) {
    return std::unexpected(apiError(500, "Inference Failure", ok.error().message()));
  }
  reply.promptNanos = nanosSince(start);
  const auto genStart = SteadyClock::now();

  std::vector<int32_t> history(prompt.tokens.begin(), prompt.tokens.end());
  models::Sampler sampler(samplingOf(settings));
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

  reply.finishReason = "length";
  while (reply.completionTokens < limit) {
    if (ctx->Done()) {
      if (ctx->Err() != ContextEnd::kDeadlineExceeded) return cancelled();
      break;
    }
    const int32_t id = sampler.Sample(logits, history);
    if (tok.IsEndOfGeneration(id)) {
      reply.finishReason = "stop";
      break;
    }
    history.push_back(id);
    ++reply.completionTokens;
    emit(filter.Push(detok.Push(id)));
    if (readerGone) return cancelled();
    if (filter.stopped()) {
      reply.finishReason = "stop";
      break;
    }
    if (reply.completionTokens == limit) break;
    const int32_t next[1] = {id};
    step = models::SequenceBatch{&cache, std::span<const int32_t>(next, 1), logits.data(), false};
    if (auto ok = decoder.Forward(pool, std::span(&step, 1)); !ok) {
      return std::unexpected(apiError(500, "Inference Failure", ok.error().message()));
    }
  }
  if (!filter.stopped()) {
    emit(filter.Push(detok.Flush()));
    emit(filter.Flush());
  }
  if (readerGone) return cancelled();
  reply.evalNanos = nanosSince(genStart);
  return reply;
}

}  // namespace tw::inference
