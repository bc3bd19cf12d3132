#pragma once
// Converting a Hugging Face model folder (config.json, tokenizer.json, tokenizer_config.json,
// *.safetensors) into one GGUF file with the tensor names and metadata keys GGUF tools use.
//
// Architectures: llama (attn_q / attn_k rows moved per head from the half-split rotary order to
// the interleaved one), qwen2 (Hugging Face order, q/k/v biases) and bert (with the
// sentence-transformers pooling, normalisation and input limit as metadata). Anything else is
// "unsupported architecture <name>", found from config.json alone before any weight is read.
//
// Weight types F32, F16, Q8_0 and Q4_0 for the matrices; norms, biases and position tables stay
// F32, and a matrix whose rows are not whole blocks of the type is written F16. The output is
// streamed tensor by tensor into a temporary file beside `outPath`, synced and renamed over it
// only when complete: a failed conversion leaves any earlier file in place. Peak memory is about
// one tensor's converted bytes plus a bounded staging buffer.

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/gguf/weight_type.h"

namespace tw::hub {

struct ConvertOptions {
  // general.name; empty: config.json's _name_or_path, else the folder's name.
  std::string name;
  // Called after each tensor with the tensors written and their count.
  std::function<void(size_t done, size_t total)> progress{};
  // Checked before each tensor: once done, the conversion stops with the context's error and
  // leaves no file behind.
  ContextPtr ctx{};
};

struct ConvertSummary {
  std::string architecture;  // "llama", "qwen2", "bert"
  gguf::WeightType type = gguf::WeightType::F32;
  size_t tensors = 0;
  uint64_t parameters = 0;
  uint64_t fileBytes = 0;
};

// Whether config.json's text names an architecture and hyperparameters the converter and the
// runtime handle. Errors as ConvertModelFolder gives them ("unsupported architecture <name>").
Status CheckConvertible(const std::string& configJson);

// The weight types a conversion may write.
bool IsConversionType(gguf::WeightType type);

Result<ConvertSummary> ConvertModelFolder(const std::string& folder, gguf::WeightType type,
                                          const std::string& outPath,
                                          const ConvertOptions& options = {});

}  // namespace tw::hub
