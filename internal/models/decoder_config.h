#pragma once
// The hyperparameters of a Llama-family decoder, read from a GGUF file's "<arch>.*" keys and
// validated: everything the forward pass divides by or sizes a buffer from is checked here, so a
// hostile file gives "invalid model file: <what>" rather than a crash or a huge allocation.

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/gguf/gguf.h"

namespace tw::models {

enum class Architecture {
  Llama,  // RMSNorm, grouped-query attention, RoPE on interleaved pairs, SwiGLU
  Qwen2,  // the same with q/k/v biases and RoPE on split halves (NeoX style)
};

// The usable context when neither LoadOptions nor TW_CONTEXT sets one.
inline constexpr int64_t kDefaultContextCap = 4096;

struct DecoderConfig {
  Architecture architecture = Architecture::Llama;
  std::string architectureName;  // "llama", "qwen2"
  int64_t layers = 0;
  int64_t embedding = 0;    // n_embd
  int64_t feedForward = 0;  // n_ff
  int64_t heads = 0;
  int64_t kvHeads = 0;
  int64_t headDim = 0;  // embedding / heads
  int64_t ropeDim = 0;  // elements of each head that RoPE rotates: the whole head
  int64_t vocab = 0;
  int64_t trainedContext = 0;  // <arch>.context_length
  int64_t context = 0;         // usable: trainedContext capped by LoadOptions::contextCap
  float rmsEps = 1e-5f;
  float ropeBase = 10000.0f;

  int64_t QueryDim() const { return heads * headDim; }
  int64_t KVDim() const { return kvHeads * headDim; }
};

// The context cap from TW_CONTEXT when it holds a positive number, else kDefaultContextCap.
int64_t ContextCapFromEnvironment();

// Reads and validates the hyperparameters. `contextCap` bounds the usable context (>= 1).
Result<DecoderConfig> ReadDecoderConfig(const gguf::File& file, int64_t contextCap);

}  // namespace tw::models
