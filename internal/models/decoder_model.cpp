#include "internal/models/decoder_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "internal/models/forward_pass.h"

namespace tw::models {

Result<std::shared_ptr<DecoderModel>> DecoderModel::Load(std::shared_ptr<const gguf::File> file,
                                                         LoadOptions options) {
  if (file == nullptr) return Fail("no model file");
  auto config = ReadDecoderConfig(*file, options.contextCap);
  if (!config) return std::unexpected(std::move(config.error()));
  auto weights = BindDecoderWeights(*file, *config);
  if (!weights) return std::unexpected(std::move(weights.error()));
  std::shared_ptr<DecoderModel> model(new DecoderModel());
  model->file_ = std::move(file);
  model->config_ = std::move(*config);
  model->weights_ = std::move(*weights);
  return model;
}

KVCacheShape DecoderModel::CacheShape() const {
  return KVCacheShape{config_.layers, config_.kvHeads, config_.headDim};
}

KVCache DecoderModel::NewCache(KVCacheType type, int64_t pageTokens) const {
  return KVCache(CacheShape(), config_.context, type, pageTokens);
}

Status DecoderModel::check(std::span<const SequenceBatch> seqs) const {
  const KVCacheShape shape = CacheShape();
  std::vector<const KVCache*> caches;
  caches.reserve(seqs.size());
  for (size_t i = 0; i < seqs.size(); ++i) {
    const SequenceBatch& s = seqs[i];
    if (s.cache == nullptr) return Fail(fmt::format("sequence {} has no cache", i));
    if (s.cache->shape() != shape || s.cache->capacity() > config_.context) {
      return Fail(fmt::format("sequence {}: the cache was not made for this model", i));
    }
    if (s.tokens.empty()) return Fail(fmt::format("sequence {} has no tokens", i));
    for (const int32_t t : s.tokens) {
      if (t < 0 || t >= config_.vocab) {
        return Fail(fmt::format("sequence {}: token id {} is not in [0, {})", i, t, config_.vocab));
      }
    }
    const auto n = static_cast<int64_t>(s.tokens.size());
    if (n > s.cache->capacity() - s.cache->size()) {
      return Fail(fmt::format("the context is full: {} tokens held, {} more asked for, {} at most",
                              s.cache->size(), n, s.cache->capacity()));
    }
    if (s.allLogits && s.logits == nullptr) {
      return Fail(fmt::format("sequence {} asks for all logits without a buffer", i));
    }
    caches.push_back(s.cache);
  }
  std::sort(caches.begin(), caches.end());
  if (std::adjacent_find(caches.begin(), caches.end()) != caches.end()) {
    return Fail("a cache is listed twice in one step");
  }
  return {};
}

Status DecoderModel::Forward(kernels::ComputePool& pool, std::span<const SequenceBatch> seqs,
                             ForwardScratch& scratch) const {
  if (seqs.empty()) return {};
  if (auto ok = check(seqs); !ok) return ok;
  for (const SequenceBatch& s : seqs) {
    // Cannot fail after check(): the room was verified. Pages are only allocated here; no token
    // counts until Finish.
    if (auto ok = s.cache->Reserve(static_cast<int64_t>(s.tokens.size())); !ok) return ok;
  }
  ForwardPass pass(config_, weights_, pool, seqs, scratch);
  switch (config_.architecture) {
    case Architecture::Llama:
      RunLlama(pass, config_, weights_);
      break;
    case Architecture::Qwen2:
      RunQwen2(pass, config_, weights_);
      break;
  }
  return {};
}

Status DecoderModel::Forward(kernels::ComputePool& pool,
                             std::span<const SequenceBatch> seqs) const {
  std::lock_guard lock(scratchMutex_);
  return Forward(pool, seqs, scratch_);
}

}  // namespace tw::models
