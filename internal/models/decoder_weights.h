#pragma once
// The tensors of a Llama-family decoder, found by their GGUF names and checked against the
// hyperparameters: every tensor present, of the expected shape, of a type the kernels run (norms,
// biases and RoPE factors F32). The views point into the file's mapping; nothing is copied.

#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/gguf/gguf.h"
#include "internal/kernels/matmul.h"
#include "internal/models/decoder_config.h"

namespace tw::models {

struct LayerWeights {
  const float* attnNorm = nullptr;  // {embedding}
  kernels::WeightView q, k, v, o;   // q {embedding -> QueryDim}, k/v {-> KVDim}, o {QueryDim ->}
  const float* qBias = nullptr;     // qwen2 only: {QueryDim}, {KVDim}, {KVDim}
  const float* kBias = nullptr;
  const float* vBias = nullptr;
  const float* ffnNorm = nullptr;  // {embedding}
  kernels::WeightView gate, up;    // {embedding -> feedForward}
  kernels::WeightView down;        // {feedForward -> embedding}
};

struct DecoderWeights {
  // The token embedding: `vocab` rows of `embedding` elements, dequantised one row per token.
  gguf::WeightType embeddingType = gguf::WeightType::F32;
  const uint8_t* embedding = nullptr;
  uint64_t embeddingRowBytes = 0;
  const float* outputNorm = nullptr;  // {embedding}
  kernels::WeightView output;         // {embedding -> vocab}; the token embedding when tied
  const float* ropeFreqs = nullptr;   // optional {ropeDim / 2} divisors of the RoPE frequencies
  std::vector<LayerWeights> layers;
  uint64_t bytes = 0;  // bytes of every tensor used (a tied output counted once)
};

// Errors read "invalid model file: <what>", or "unsupported weight type <T> in tensor <name>".
Result<DecoderWeights> BindDecoderWeights(const gguf::File& file, const DecoderConfig& config);

}  // namespace tw::models
