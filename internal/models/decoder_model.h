#pragma once
// DecoderModel: a Llama-family decoder (architectures "llama" and "qwen2") over a GGUF file's
// tensors, used in place from the file's mapping.
//
// Forward runs one step for any number of sequences at once (continuous batching): the tokens of
// every sequence form one activation matrix for each weight product, and attention runs per
// sequence over its own KV cache. A sequence's logits are bit-identical whether it runs alone or
// with others and whatever the pool's thread count: every reduction sums in a fixed order that
// depends only on that sequence's own data.
//
// A loaded model is immutable and may be shared by threads; Forward calls that pass their own
// ForwardScratch may run concurrently (they then take turns on the compute pool).

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "internal/base/error.h"
#include "internal/gguf/gguf.h"
#include "internal/kernels/compute_pool.h"
#include "internal/models/decoder_config.h"
#include "internal/models/decoder_weights.h"
#include "internal/models/forward_scratch.h"
#include "internal/models/kv_cache.h"

namespace tw::models {

struct LoadOptions {
  // The usable context is the model's context_length capped by this (TW_CONTEXT when set to a
  // positive number, else 4096).
  int64_t contextCap = ContextCapFromEnvironment();
};

// One sequence's slice of a forward step.
struct SequenceBatch {
  KVCache* cache = nullptr;         // the sequence's cache; the tokens are appended to it
  std::span<const int32_t> tokens;  // at positions cache->size() onwards; at least one
  // Where the logits go: `vocab` floats for the slice's last token, or (allLogits) tokens.size()
  // rows of `vocab` floats, one per token; nullptr when none are wanted.
  float* logits = nullptr;
  bool allLogits = false;
};

class DecoderModel {
 public:
  // Reads and validates the hyperparameters and binds every tensor (see decoder_config.h and
  // decoder_weights.h for the errors). The model keeps `file` alive.
  static Result<std::shared_ptr<DecoderModel>> Load(std::shared_ptr<const gguf::File> file,
                                                    LoadOptions options = {});

  const DecoderConfig& config() const { return config_; }
  const DecoderWeights& weights() const { return weights_; }
  const gguf::File& file() const { return *file_; }
  // Bytes of the weights a decoding step reads.
  uint64_t weightBytes() const { return weights_.bytes; }

  // An empty cache for one generation, holding at most config().context tokens.
  KVCache NewCache(KVCacheType type = KVCacheType::F16,
                   int64_t pageTokens = KVCache::kDefaultPageTokens) const;
  KVCacheShape CacheShape() const;

  // Runs `seqs` through the model and appends their tokens to their caches. Everything is
  // checked before any cache changes: each cache present, made for this model and listed once,
  // each slice non-empty with token ids in [0, vocab), room in each cache for its slice, and a
  // logits pointer for allLogits. On error no cache is changed.
  Status Forward(kernels::ComputePool& pool, std::span<const SequenceBatch> seqs,
                 ForwardScratch& scratch) const;
  // The same with a scratch the model owns (calls through it take turns).
  Status Forward(kernels::ComputePool& pool, std::span<const SequenceBatch> seqs) const;

 private:
  DecoderModel() = default;
  Status check(std::span<const SequenceBatch> seqs) const;

  std::shared_ptr<const gguf::File> file_;
  DecoderConfig config_;
  DecoderWeights weights_;
  mutable std::mutex scratchMutex_;
  mutable ForwardScratch scratch_;
};

}  // namespace tw::models
