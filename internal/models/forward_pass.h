#pragma once
// ForwardPass: the pieces a decoder's layer loop is written with (embedding, norms, projections,
// RoPE, attention over the KV caches, the SwiGLU feed-forward, the output head), over one step's
// batch. The architecture files (llama_decoder.cpp, qwen2_decoder.cpp) call them in their own
// order.
//
// Every piece works on the whole activation matrix (one row per token of every sequence), so each
// weight product is one MatMul over all the step's tokens. The step's caches must have been
// reserved for the slices (KVCache::Reserve); Finish counts the new tokens in.

#include <cstdint>
#include <span>

#include "internal/kernels/compute_pool.h"
#include "internal/kernels/matmul.h"
#include "internal/kernels/ops.h"
#include "internal/models/decoder_config.h"
#include "internal/models/decoder_weights.h"
#include "internal/models/forward_scratch.h"

namespace tw::models {

struct SequenceBatch;

class ForwardPass {
 public:
  // Lays the step out in `scratch` (rows, positions, buffers sized for this batch).
  ForwardPass(const DecoderConfig& config, const DecoderWeights& weights,
              kernels::ComputePool& pool, std::span<const SequenceBatch> seqs,
              ForwardScratch& scratch);

  // x = the token embedding rows.
  void Embed();
  // xn = RMSNorm(x) * w, row by row.
  void Norm(const float* w);
  // q, k, v = xn times the layer's projections (+ biases when the layer has them).
  void ProjectQKV(const LayerWeights& w);
  // Rotates q and k by each row's position.
  void Rope(kernels::RopeStyle style);
  // Writes k and v into each sequence's cache at the rows' positions, then attn = causal
  // attention of q over each sequence's cached keys and values (positions 0..pos).
  void Attend(int64_t layer);
  // x += attn times the output projection.
  void AttentionOutput(const LayerWeights& w);
  // x += down(silu(gate(xn)) * up(xn)).
  void FeedForward(const LayerWeights& w);
  // The final norm and the output head for the rows whose logits are wanted, copied out.
  void Logits();
  // Counts the step's tokens into the caches.
  void Finish();

 private:
  void linear(const kernels::WeightView& w, const float* in, float* out);
  // Adds `bias` (when not null) to each of the step's rows of `width` floats at `out`.
  void addBias(int64_t width, float* out, const float* bias);
  void storeKV(int64_t layer);
  // Where a sequence's rows [first, end) are cut into attention tasks: first, the cuts, end.
  std::vector<int32_t> attentionRuns(int32_t first, int32_t end) const;
  void attendRows(int64_t layer, const AttentionTask& task, float* workspace);

  const DecoderConfig& c_;
  const DecoderWeights& w_;
  kernels::ComputePool& pool_;
  std::span<const SequenceBatch> seqs_;
  ForwardScratch& s_;
  int64_t rows_ = 0;
  int64_t longest_ = 0;       // the longest cache after this step
  int64_t workspace_ = 0;     // attention workspace floats per worker
  bool anglesReady_ = false;  // the rows' RoPE angles are in the scratch
};

// The layer loops, one per architecture.
void RunLlama(ForwardPass& pass, const DecoderConfig& config, const DecoderWeights& weights);
void RunQwen2(ForwardPass& pass, const DecoderConfig& config, const DecoderWeights& weights);

}  // namespace tw::models
