// The qwen2 layer loop: the llama block with biases on the q, k and v projections and RoPE on
// split halves (NeoX style: element i pairs with i + headDim / 2).

#include "internal/models/forward_pass.h"

namespace tw::models {

void RunQwen2(ForwardPass& pass, const DecoderConfig& config, const DecoderWeights& weights) {
  pass.Embed();
  for (int64_t layer = 0; layer < config.layers; ++layer) {
    const LayerWeights& w = weights.layers[static_cast<size_t>(layer)];
    pass.Norm(w.attnNorm);
    pass.ProjectQKV(w);  // adds w.qBias, w.kBias, w.vBias
    pass.Rope(kernels::RopeStyle::NeoX);
    pass.Attend(layer);
    pass.AttentionOutput(w);
    pass.Norm(w.ffnNorm);
    pass.FeedForward(w);
  }
  pass.Logits();
  pass.Finish();
}

}  // namespace tw::models
