#include "internal/models/decoder_weights.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "internal/models/assign_or_return.h"
#include "internal/models/tensor_binder.h"

namespace tw::models {

Result<DecoderWeights> BindDecoderWeights(const gguf::File& file, const DecoderConfig& c) {
  TensorBinder b(file);
  DecoderWeights w;

  {
    const gguf::TensorInfo* emb = nullptr;
    TW_ASSIGN_OR_RETURN(emb, b.Find("token_embd.weight", {static_cast<uint64_t>(c.embedding),
                                                          static_cast<uint64_t>(c.vocab)}));
    w.embeddingType = emb->type;
    w.embedding = emb->data;
    w.embeddingRowBytes = gguf::RowBytes(emb->type, static_cast<uint64_t>(c.embedding));
    if (file.FindTensor("output.weight") != nullptr) {
      TW_ASSIGN_OR_RETURN(w.output, b.Matrix("output.weight", c.embedding, c.vocab));
    } else {
      w.output = kernels::WeightView{emb->type, emb->data, c.vocab, c.embedding};
    }
  }
  TW_ASSIGN_OR_RETURN(w.outputNorm, b.Vector("output_norm.weight", c.embedding));
  TW_ASSIGN_OR_RETURN(w.ropeFreqs, b.Vector("rope_freqs.weight", c.ropeDim / 2, /*optional=*/true));

  const bool biases = c.architecture == Architecture::Qwen2;
  w.layers.resize(static_cast<size_t>(c.layers));
  for (int64_t i = 0; i < c.layers; ++i) {
    LayerWeights& l = w.layers[static_cast<size_t>(i)];
    const auto name = [i](std::string_view suffix) { return fmt::format("blk.{}.{}", i, suffix); };
    TW_ASSIGN_OR_RETURN(l.attnNorm, b.Vector(name("attn_norm.weight"), c.embedding));
    TW_ASSIGN_OR_RETURN(l.q, b.Matrix(name("attn_q.weight"), c.embedding, c.QueryDim()));
    TW_ASSIGN_OR_RETURN(l.k, b.Matrix(name("attn_k.weight"), c.embedding, c.KVDim()));
    TW_ASSIGN_OR_RETURN(l.v, b.Matrix(name("attn_v.weight"), c.embedding, c.KVDim()));
    TW_ASSIGN_OR_RETURN(l.o, b.Matrix(name("attn_output.weight"), c.QueryDim(), c.embedding));
    if (biases) {
      TW_ASSIGN_OR_RETURN(l.qBias, b.Vector(name("attn_q.bias"), c.QueryDim()));
      TW_ASSIGN_OR_RETURN(l.kBias, b.Vector(name("attn_k.bias"), c.KVDim()));
      TW_ASSIGN_OR_RETURN(l.vBias, b.Vector(name("attn_v.bias"), c.KVDim()));
    }
    TW_ASSIGN_OR_RETURN(l.ffnNorm, b.Vector(name("ffn_norm.weight"), c.embedding));
    TW_ASSIGN_OR_RETURN(l.gate, b.Matrix(name("ffn_gate.weight"), c.embedding, c.feedForward));
    TW_ASSIGN_OR_RETURN(l.up, b.Matrix(name("ffn_up.weight"), c.embedding, c.feedForward));
    TW_ASSIGN_OR_RETURN(l.down, b.Matrix(name("ffn_down.weight"), c.feedForward, c.embedding));
  }
  w.bytes = b.bytes();
  return w;
}

}  // namespace tw::models
