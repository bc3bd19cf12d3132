#pragma once
// Random-weight decoder files of real models' shapes, written with the GGUF writer, for the
// native inference benchmark. Speed does not depend on what the weights hold, so a file of the
// right shape and weight types stands in for the model.

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace tw::bench {

struct ModelShape {
  std::string name;  // short label, used in file names
  std::string arch;  // "llama" or "qwen2" (q, k, v biases)
  int64_t hidden = 0;
  int64_t layers = 0;
  int64_t heads = 0;
  int64_t kvHeads = 0;
  int64_t feedForward = 0;
  int64_t vocab = 0;
  double ropeBase = 10000.0;
};

// SmolLM2-135M and Qwen2.5-0.5B (both with the output tied to the token embedding).
ModelShape SmolLM2_135M();
ModelShape Qwen25_05B();

// The weight types of a file: every matrix Q8_0; every matrix F16; or the usual "Q4_K_M" mix
// (Q4_K, with Q6_K for the value and down projections of a quarter of the layers and for the
// output; where a row is not a multiple of 256 long, Q5_0 stands in for Q4_K and Q8_0 for Q6_K).
enum class WeightMix { Q8_0, Q4_K_M, F16 };
const char* MixName(WeightMix mix);

// Writes the file at `path` (atomically) unless a file is already there.
Status EnsureModelFile(const ModelShape& shape, WeightMix mix, const std::string& path);

}  // namespace tw::bench
