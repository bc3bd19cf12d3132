#pragma once
// BertEncoder: a BERT-family sentence encoder (architecture "bert") over a GGUF file's tensors,
// used in place from the file's mapping.
//
// The forward pass: token + position + token-type (type 0) embeddings, LayerNorm; then per block
// bidirectional self-attention, output projection, residual and LayerNorm, a GELU feed-forward,
// residual and LayerNorm (post-LayerNorm blocks). A sentence vector is the mean of the final rows
// of the sentence's tokens (or its first row, [CLS], for CLS-pooled models), L2-normalised when
// the file says so.
//
// A batch packs the sentences' tokens into one activation matrix, so each weight product runs
// once for the whole batch over the compute pool; attention runs per sentence and head over that
// sentence's own rows only, which is what a padding mask does in a padded batch, without the
// padding rows. Every reduction sums in a fixed order over one sentence's own data, so a
// sentence's vector is the same bits alone or beside others, whatever the pool's thread count.
//
// Loading packs every matrix once into panels of floats (packed_matmul.h), which the products
// read; the packed copies take about as much memory as the file's matrices at F32. A loaded
// encoder is immutable and may be shared by threads; Encode keeps its working memory per call.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/gguf/gguf.h"
#include "internal/kernels/compute_pool.h"
#include "internal/kernels/matmul.h"
#include "internal/kernels/packed_matmul.h"

namespace tw::models {

// How token rows become one vector, numbered as GGUF files number it (<arch>.pooling_type).
enum class Pooling : uint32_t {
  Mean = 1,  // the mean over the sentence's tokens, [CLS] and [SEP] included
  Cls = 2,   // the first token's row
};

// The metadata keys that carry the sentence-transformers settings beside the architecture's own.
inline constexpr std::string_view kPoolingTypeKey = "pooling_type";        // <arch>.pooling_type
inline constexpr std::string_view kNormalizeKey = "normalize_embeddings";  // bool
inline constexpr std::string_view kMaxSeqLengthKey = "max_seq_length";     // <arch>.max_seq_length

struct BertConfig {
  int64_t layers = 0;
  int64_t embedding = 0;  // hidden size, and the vector's length
  int64_t feedForward = 0;
  int64_t heads = 0;
  int64_t headDim = 0;
  int64_t vocab = 0;
  int64_t positions = 0;   // <arch>.context_length: rows of the position table
  int64_t tokenTypes = 0;  // rows of the token-type table
  float eps = 1e-12f;      // <arch>.attention.layer_norm_epsilon
  Pooling pooling = Pooling::Mean;
  bool normalize = true;  // absent key: normalised, as embedding servers answer
  // The input limit in tokens, [CLS] and [SEP] included: <arch>.max_seq_length when set (at most
  // `positions`), else `positions`.
  int64_t maxTokens = 0;
};

// Reads and validates the hyperparameters ("invalid model file: ..." for a value of the wrong
// kind or out of range, "unsupported ..." for a causal or otherwise pooled model).
Result<BertConfig> ReadBertConfig(const gguf::File& file);

struct BertLayerWeights {
  // The products as the encoder runs them: q, k and v as one matrix of 3 x embedding rows, each
  // matrix packed once at load (packed_matmul.h).
  kernels::PackedMatrix qkv, oPacked, upPacked, downPacked;
  std::vector<float> qkvBias;      // q, k, v biases one after the other
  kernels::WeightView q, k, v, o;  // {embedding -> embedding}
  const float *qBias = nullptr, *kBias = nullptr, *vBias = nullptr, *oBias = nullptr;
  const float *attnNormW = nullptr, *attnNormB = nullptr;  // attn_output_norm
  kernels::WeightView up;                                  // {embedding -> feedForward}
  const float* upBias = nullptr;
  kernels::WeightView down;  // {feedForward -> embedding}
  const float* downBias = nullptr;
  const float *outNormW = nullptr, *outNormB = nullptr;  // layer_output_norm
};

// A table of rows (token, position or token-type embeddings) of any type the kernels dequantise.
struct EmbeddingTable {
  gguf::WeightType type = gguf::WeightType::F32;
  const uint8_t* data = nullptr;
  uint64_t rowBytes = 0;
  int64_t rows = 0;
};

struct BertWeights {
  EmbeddingTable tokens, positions, tokenTypes;
  const float *embedNormW = nullptr, *embedNormB = nullptr;  // token_embd_norm
  std::vector<BertLayerWeights> layers;
  uint64_t bytes = 0;        // of the file's tensors
  uint64_t packedBytes = 0;  // of the packed copies
};

class BertEncoder {
 public:
  // Reads the hyperparameters and binds every tensor; the encoder keeps `file` alive.
  static Result<std::shared_ptr<const BertEncoder>> Load(std::shared_ptr<const gguf::File> file);

  const BertConfig& config() const { return config_; }
  const gguf::File& file() const { return *file_; }
  // The length of each vector.
  int64_t Dimension() const { return config_.embedding; }

  // Encodes `sentences` (each 1..maxTokens token ids in [0, vocab)) as one batch and writes
  // sentences.size() rows of Dimension() floats to `out`. A sentence out of those bounds is an
  // error and nothing is computed.
  Status Encode(kernels::ComputePool& pool, std::span<const std::span<const int32_t>> sentences,
                float* out) const;

 private:
  BertEncoder() = default;

  std::shared_ptr<const gguf::File> file_;
  BertConfig config_;
  BertWeights weights_;
};

}  // namespace tw::models
