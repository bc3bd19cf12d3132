// BertEncoder::Load: the hyperparameters of a "bert" file and the binding of its tensors.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "internal/kernels/quant.h"
#include "internal/models/assign_or_return.h"
#include "internal/models/bert_encoder.h"
#include "internal/models/model_keys.h"
#include "internal/models/tensor_binder.h"

namespace tw::models {
namespace {

// Bounds far above any real encoder, low enough that buffers sized from them stay sane before
// the tensors' own sizes are checked against the file.
constexpr int64_t kMaxLayers = 256;
constexpr int64_t kMaxEmbedding = 1 << 14;
constexpr int64_t kMaxFeedForward = 1 << 16;
constexpr int64_t kMaxHeads = 256;
constexpr int64_t kMaxPositions = 1 << 15;
constexpr int64_t kMaxVocab = 1 << 22;
constexpr int64_t kMaxTokenTypes = 1 << 10;

// A table of `rows` rows of `cols` elements, the row count read from the tensor itself when
// `rows` is 0 (then it must lie in [1, maxRows]).
Result<EmbeddingTable> BindTable(TensorBinder& b, const gguf::File& file, const std::string& name,
                                 int64_t cols, int64_t rows, int64_t maxRows) {
  if (rows == 0) {
    const gguf::TensorInfo* t = file.FindTensor(name);
    if (t == nullptr) return InvalidModel(fmt::format("missing tensor {}", name));
    if (t->dims.size() != 2 || t->dims[1] < 1 || t->dims[1] > static_cast<uint64_t>(maxRows)) {
      return InvalidModel(
          fmt::format("tensor {} is not a table of 1 to {} rows of {}", name, maxRows, cols));
    }
    rows = static_cast<int64_t>(t->dims[1]);
  }
  const gguf::TensorInfo* t = nullptr;
  TW_ASSIGN_OR_RETURN(
      t, b.Find(name, {static_cast<uint64_t>(cols), static_cast<uint64_t>(rows)}, false));
  return EmbeddingTable{t->type, t->data, gguf::RowBytes(t->type, static_cast<uint64_t>(cols)),
                        rows};
}

Result<BertWeights> BindBertWeights(const gguf::File& file, BertConfig& c) {
  TensorBinder b(file);
  BertWeights w;
  const int64_t e = c.embedding;
  TW_ASSIGN_OR_RETURN(w.tokens, BindTable(b, file, "token_embd.weight", e, 0, kMaxVocab));
  c.vocab = w.tokens.rows;
  TW_ASSIGN_OR_RETURN(w.positions,
                      BindTable(b, file, "position_embd.weight", e, c.positions, c.positions));
  TW_ASSIGN_OR_RETURN(w.tokenTypes, BindTable(b, file, "token_types.weight", e, 0, kMaxTokenTypes));
  c.tokenTypes = w.tokenTypes.rows;
  TW_ASSIGN_OR_RETURN(w.embedNormW, b.Vector("token_embd_norm.weight", e));
  TW_ASSIGN_OR_RETURN(w.embedNormB, b.Vector("token_embd_norm.bias", e));

  w.layers.resize(static_cast<size_t>(c.layers));
  for (int64_t i = 0; i < c.layers; ++i) {
    BertLayerWeights& l = w.layers[static_cast<size_t>(i)];
    const auto name = [i](std::string_view suffix) { return fmt::format("blk.{}.{}", i, suffix); };
    TW_ASSIGN_OR_RETURN(l.q, b.Matrix(name("attn_q.weight"), e, e));
    TW_ASSIGN_OR_RETURN(l.qBias, b.Vector(name("attn_q.bias"), e));
    TW_ASSIGN_OR_RETURN(l.k, b.Matrix(name("attn_k.weight"), e, e));
    TW_ASSIGN_OR_RETURN(l.kBias, b.Vector(name("attn_k.bias"), e));
    TW_ASSIGN_OR_RETURN(l.v, b.Matrix(name("attn_v.weight"), e, e));
    TW_ASSIGN_OR_RETURN(l.vBias, b.Vector(name("attn_v.bias"), e));
    TW_ASSIGN_OR_RETURN(l.o, b.Matrix(name("attn_output.weight"), e, e));
    TW_ASSIGN_OR_RETURN(l.oBias, b.Vector(name("attn_output.bias"), e));
    TW_ASSIGN_OR_RETURN(l.attnNormW, b.Vector(name("attn_output_norm.weight"), e));
    TW_ASSIGN_OR_RETURN(l.attnNormB, b.Vector(name("attn_output_norm.bias"), e));
    TW_ASSIGN_OR_RETURN(l.up, b.Matrix(name("ffn_up.weight"), e, c.feedForward));
    TW_ASSIGN_OR_RETURN(l.upBias, b.Vector(name("ffn_up.bias"), c.feedForward));
    TW_ASSIGN_OR_RETURN(l.down, b.Matrix(name("ffn_down.weight"), c.feedForward, e));
    TW_ASSIGN_OR_RETURN(l.downBias, b.Vector(name("ffn_down.bias"), e));
    TW_ASSIGN_OR_RETURN(l.outNormW, b.Vector(name("layer_output_norm.weight"), e));
    TW_ASSIGN_OR_RETURN(l.outNormB, b.Vector(name("layer_output_norm.bias"), e));
  }
  w.bytes = b.bytes();
  return w;
}

// The packed copies of the matrices, and the q, k, v biases side by side.
void PackLayers(BertWeights& w, int64_t e) {
  for (BertLayerWeights& l : w.layers) {
    std::vector<float> rows(static_cast<size_t>(3 * e * e));
    for (const auto& [view, at] : {std::pair{&l.q, int64_t{0}}, {&l.k, e * e}, {&l.v, 2 * e * e}}) {
      const kernels::TypeKernels* k = kernels::KernelsFor(view->type);
      const uint64_t rowBytes = gguf::RowBytes(view->type, static_cast<uint64_t>(e));
      for (int64_t r = 0; r < e; ++r) {
        k->dequantize(static_cast<const uint8_t*>(view->data) + static_cast<uint64_t>(r) * rowBytes,
                      rows.data() + at + r * e, e);
      }
    }
    l.qkv = kernels::PackedMatrix::FromFloats(rows.data(), 3 * e, e, e, 1);
    l.qkvBias.assign(l.qBias, l.qBias + e);
    l.qkvBias.insert(l.qkvBias.end(), l.kBias, l.kBias + e);
    l.qkvBias.insert(l.qkvBias.end(), l.vBias, l.vBias + e);
    l.oPacked = kernels::PackedMatrix::FromWeights(l.o);
    l.upPacked = kernels::PackedMatrix::FromWeights(l.up);
    l.downPacked = kernels::PackedMatrix::FromWeights(l.down);
    w.packedBytes += l.qkv.bytes() + l.oPacked.bytes() + l.upPacked.bytes() + l.downPacked.bytes();
  }
}

}  // namespace

Result<BertConfig> ReadBertConfig(const gguf::File& file) {
  const std::string arch = file.architecture();
  if (arch != "bert") {
    return Fail(fmt::format("unsupported architecture {}", arch.empty() ? "(none)" : arch));
  }
  const auto key = [&](std::string_view suffix) { return file.ArchKey(suffix); };
  BertConfig c;
  TW_ASSIGN_OR_RETURN(c.layers, RequiredInt(file, key("block_count"), 1, kMaxLayers));
  TW_ASSIGN_OR_RETURN(c.embedding, RequiredInt(file, key("embedding_length"), 1, kMaxEmbedding));
  TW_ASSIGN_OR_RETURN(c.feedForward,
                      RequiredInt(file, key("feed_forward_length"), 1, kMaxFeedForward));
  TW_ASSIGN_OR_RETURN(c.heads, RequiredInt(file, key("attention.head_count"), 1, kMaxHeads));
  if (c.embedding % c.heads != 0) {
    return InvalidModel(fmt::format("embedding_length {} is not a multiple of head_count {}",
                                    c.embedding, c.heads));
  }
  c.headDim = c.embedding / c.heads;
  TW_ASSIGN_OR_RETURN(c.positions, RequiredInt(file, key("context_length"), 1, kMaxPositions));
  TW_ASSIGN_OR_RETURN(c.eps, PositiveFloat(file, key("attention.layer_norm_epsilon"), 1e-12f, 1.0));

  if (const gguf::Value* causal = file.Find(key("attention.causal")); causal != nullptr) {
    const bool* flag = std::get_if<bool>(&causal->v);
    if (flag == nullptr)
      return InvalidModel(fmt::format("{} is not a bool", key("attention.causal")));
    if (*flag) return Fail("unsupported causal attention in an encoder");
  }
  {
    std::optional<int64_t> pooling;
    TW_ASSIGN_OR_RETURN(pooling, IntKey(file, key(kPoolingTypeKey), 0, 1 << 20));
    if (pooling) {
      if (*pooling != static_cast<int64_t>(Pooling::Mean) &&
          *pooling != static_cast<int64_t>(Pooling::Cls)) {
        return Fail(
            fmt::format("unsupported pooling type {}: only mean (1) and CLS (2) pool", *pooling));
      }
      c.pooling = static_cast<Pooling>(*pooling);
    }
  }
  if (const gguf::Value* norm = file.Find(key(kNormalizeKey)); norm != nullptr) {
    const bool* flag = std::get_if<bool>(&norm->v);
    if (flag == nullptr) return InvalidModel(fmt::format("{} is not a bool", key(kNormalizeKey)));
    c.normalize = *flag;
  }
  {
    std::optional<int64_t> limit;
    TW_ASSIGN_OR_RETURN(limit, IntKey(file, key(kMaxSeqLengthKey), 1, kMaxPositions));
    // A limit beyond the position table could not be run; the table bounds it.
    c.maxTokens = limit ? std::min(*limit, c.positions) : c.positions;
  }
  return c;
}

Result<std::shared_ptr<const BertEncoder>> BertEncoder::Load(
    std::shared_ptr<const gguf::File> file) {
  if (!file) return Fail("invalid model file: no file");
  std::shared_ptr<BertEncoder> enc(new BertEncoder());
  TW_ASSIGN_OR_RETURN(enc->config_, ReadBertConfig(*file));
  TW_ASSIGN_OR_RETURN(enc->weights_, BindBertWeights(*file, enc->config_));
  PackLayers(enc->weights_, enc->config_.embedding);
  enc->file_ = std::move(file);
  return std::shared_ptr<const BertEncoder>(std::move(enc));
}

}  // namespace tw::models
