#include "internal/models/generation.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/models/sampler.h"

namespace tw::models {

int32_t GreedyToken(std::span<const float> logits) { return LargestLogit(logits); }

const char* FinishReasonName(FinishReason r) {
  switch (r) {
    case FinishReason::Running:
      return "running";
    case FinishReason::EndOfGeneration:
      return "stop";
    case FinishReason::Length:
      return "length";
    case FinishReason::Cancelled:
      return "cancelled";
    case FinishReason::Failed:
      return "failed";
  }
  return "unknown";
}

Status Generation::CheckPrompt(const DecoderModel& model, std::span<const int32_t> prompt) {
  const DecoderConfig& c = model.config();
  if (prompt.empty()) return Fail("the prompt holds no tokens");
  if (static_cast<int64_t>(prompt.size()) > c.context) {
    return Fail(
        fmt::format("prompt is too long: {} tokens, the context is {}", prompt.size(), c.context));
  }
  for (const int32_t t : prompt) {
    if (t < 0 || t >= c.vocab) {
      return Fail(fmt::format("prompt token id {} is not in [0, {})", t, c.vocab));
    }
  }
  return {};
}

Result<Generation> Generation::Start(std::shared_ptr<const DecoderModel> model,
                                     std::vector<int32_t> prompt, GenerationOptions options,
                                     std::optional<KVCache> prefix) {
  if (model == nullptr) return Fail("no model");
  if (auto ok = CheckPrompt(*model, prompt); !ok) return std::unexpected(std::move(ok.error()));
  if (options.maxTokens < 0) {
    return Fail(fmt::format("max tokens {} is negative", options.maxTokens));
  }
  KVCache cache = model->NewCache(options.cacheType);
  if (prefix) {
    if (prefix->shape() != model->CacheShape() || prefix->type() != options.cacheType ||
        prefix->capacity() != model->config().context) {
      return Fail("the prefix cache was not made for this model");
    }
    if (prefix->size() >= static_cast<int64_t>(prompt.size())) {
      return Fail("the prefix covers the whole prompt");
    }
    cache = std::move(*prefix);
  }
  return Generation(std::move(model), std::move(prompt), std::move(options), std::move(cache));
}

Generation::Generation(std::shared_ptr<const DecoderModel> model, std::vector<int32_t> prompt,
                       GenerationOptions options, KVCache cache)
    : model_(std::move(model)),
      options_(std::move(options)),
      cache_(std::move(cache)),
      tokens_(std::move(prompt)),
      started_(Clock::now()) {
  if (options_.cancel == nullptr) options_.cancel = std::make_shared<std::atomic<bool>>(false);
  promptTokens_ = static_cast<int64_t>(tokens_.size());
  reusedTokens_ = cache_.size();
  const int64_t rest = model_->config().context - promptTokens_;
  maxTokens_ = options_.maxTokens == 0 ? std::max<int64_t>(rest, 1) : options_.maxTokens;
  logits_.resize(static_cast<size_t>(model_->config().vocab));
}

bool Generation::cancelled() const {
  return options_.cancel->load(std::memory_order_relaxed) ||
         (options_.context != nullptr && options_.context->Done());
}

void Generation::finish(FinishReason r) {
  if (finish_ != FinishReason::Running) return;
  finish_ = r;
  if (!firstToken_) firstToken_ = Clock::now();
}

bool Generation::Prepare(int64_t maxPromptTokens, SequenceBatch& out) {
  sliceTokens_ = 0;
  if (finished()) return false;
  if (cancelled()) {
    finish(FinishReason::Cancelled);
    return false;
  }
  const std::span<const int32_t> all(tokens_);
  if (inPrompt()) {
    const int64_t n = std::min(pendingPromptTokens(), maxPromptTokens);
    if (n <= 0) return false;
    sliceTokens_ = n;
    sliceSamples_ = n == pendingPromptTokens();
    out.tokens = all.subspan(static_cast<size_t>(cache_.size()), static_cast<size_t>(n));
  } else {
    sliceTokens_ = 1;
    sliceSamples_ = true;
    out.tokens = all.subspan(all.size() - 1, 1);
  }
  out.cache = &cache_;
  out.logits = sliceSamples_ ? logits_.data() : nullptr;
  out.allLogits = false;
  return true;
}

std::optional<int32_t> Generation::Complete() {
  if (finished() || sliceTokens_ == 0 || !sliceSamples_) return std::nullopt;
  sliceTokens_ = 0;
  const int32_t token =
      options_.sampler ? options_.sampler(logits_, tokens_) : GreedyToken(logits_);
  if (std::find(options_.endIds.begin(), options_.endIds.end(), token) != options_.endIds.end()) {
    finish(FinishReason::EndOfGeneration);
    return std::nullopt;
  }
  tokens_.push_back(token);
  if (!firstToken_) firstToken_ = Clock::now();
  // The token just sampled is fed at the next step: it needs a free place in the cache.
  if (generatedTokens() >= maxTokens_ || cache_.size() >= cache_.capacity()) {
    finish(FinishReason::Length);
  }
  return token;
}

void Generation::Abort(Error error) {
  error_ = std::move(error);
  finish(FinishReason::Failed);
}

Result<std::optional<int32_t>> Generation::Step(kernels::ComputePool& pool,
                                                ForwardScratch& scratch) {
  SequenceBatch seq;
  if (!Prepare(promptTokens_, seq)) return std::optional<int32_t>{};
  if (auto ok = model_->Forward(pool, std::span(&seq, 1), scratch); !ok) {
    Abort(ok.error());
    return std::unexpected(std::move(ok.error()));
  }
  return Complete();
}

}  // namespace tw::models
