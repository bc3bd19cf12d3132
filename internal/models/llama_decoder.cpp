// The llama layer loop (Llama 2 and 3, Mistral, SmolLM2, TinyLlama): pre-norm blocks of
// grouped-query attention with RoPE on interleaved pairs (GGUF stores q and k rows in that order)
// and a SwiGLU feed-forward, then the final norm and the output head.

#include "internal/models/forward_pass.h"

namespace tw::models {

void RunLlama(ForwardPass& pass, const DecoderConfig& config, const DecoderWeights& weights) {
  pass.Embed();
  for (int64_t layer = 0; layer < config.layers; ++layer) {
    const LayerWeights& w = weights.layers[static_cast<size_t>(layer)];
    pass.Norm(w.attnNorm);
    pass.ProjectQKV(w);
    pass.Rope(kernels::RopeStyle::Interleaved);
    pass.Attend(layer);
    pass.AttentionOutput(w);
    pass.Norm(w.ffnNorm);
    pass.FeedForward(w);
  }
  pass.Logits();
  pass.Finish();
}

}  // namespace tw::models
