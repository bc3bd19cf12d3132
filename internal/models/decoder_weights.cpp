#include "internal/models/decoder_weights.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>

#include "internal/kernels/quant.h"
#include "internal/models/assign_or_return.h"

namespace tw::models {
namespace {

using gguf::TensorInfo;
using gguf::WeightType;

std::unexpected<Error> Invalid(std::string_view what) {
  return Fail(fmt::format("invalid model file: {}", what));
}

class Binder {
 public:
  Binder(const gguf::File& file) : file_(file) {}

  uint64_t bytes() const { return bytes_; }

  // The tensor `name` with exactly `dims`; nullptr without error when absent and optional.
  Result<const TensorInfo*> Find(const std::string& name, std::vector<uint64_t> dims,
                                 bool optional = false) {
    const TensorInfo* t = file_.FindTensor(name);
    if (t == nullptr) {
      if (optional) return nullptr;
      return Invalid(fmt::format("missing tensor {}", name));
    }
    if (t->dims != dims) {
      return Invalid(fmt::format("tensor {} has dims {{{}}}, expected {{{}}}", name,
                                 fmt::join(t->dims, ", "), fmt::join(dims, ", ")));
    }
    const auto layout = gguf::LayoutOf(static_cast<uint32_t>(t->type));
    if (!layout) {
      return Invalid(
          fmt::format("tensor {} has unknown type {}", name, static_cast<uint32_t>(t->type)));
    }
    if (!layout->supported || kernels::KernelsFor(t->type) == nullptr) {
      return Fail(fmt::format("unsupported weight type {} in tensor {}", layout->name, name));
    }
    if (dims[0] % layout->blockElements != 0) {
      return Invalid(fmt::format("tensor {} rows of {} elements are not whole {} blocks", name,
                                 dims[0], layout->name));
    }
    // Vector types read F32 rows as floats and F16/BF16 rows as halves: the data must be aligned
    // to its element (GGUF's alignment guarantees that unless a file declares a tiny one).
    const auto align = t->type == WeightType::F32 ? 4u : (layout->blockBytes % 2 == 0 ? 2u : 1u);
    if (reinterpret_cast<uintptr_t>(t->data) % align != 0) {
      return Invalid(fmt::format("tensor {} data is not aligned to {} bytes", name, align));
    }
    bytes_ += t->bytes;
    return t;
  }

  Result<kernels::WeightView> Matrix(const std::string& name, int64_t cols, int64_t rows) {
    auto t = Find(name, {static_cast<uint64_t>(cols), static_cast<uint64_t>(rows)});
    if (!t) return std::unexpected(std::move(t.error()));
    return kernels::WeightView{(*t)->type, (*t)->data, rows, cols};
  }

  // A vector of F32 (norm weights, biases, RoPE factors).
  Result<const float*> Vector(const std::string& name, int64_t n, bool optional = false) {
    auto t = Find(name, {static_cast<uint64_t>(n)}, optional);
    if (!t) return std::unexpected(std::move(t.error()));
    if (*t == nullptr) return nullptr;
    if ((*t)->type != WeightType::F32) {
      return Invalid(
          fmt::format("tensor {} is {}, expected F32", name, gguf::LayoutOf((*t)->type).name));
    }
    return reinterpret_cast<const float*>((*t)->data);
  }

 private:
  const gguf::File& file_;
  uint64_t bytes_ = 0;
};

}  // namespace

Result<DecoderWeights> BindDecoderWeights(const gguf::File& file, const DecoderConfig& c) {
  Binder b(file);
  DecoderWeights w;

  {
    const TensorInfo* emb = nullptr;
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
