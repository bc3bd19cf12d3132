#pragma once
// The parts of a conversion, shared by convert.cpp (the tensors and the file) and
// convert_metadata.cpp (the GGUF keys).

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/gguf/weight_type.h"
#include "internal/gguf/writer.h"
#include "internal/hub/hf_config.h"
#include "internal/hub/safetensors.h"

namespace tw::hub::convert {

// One tensor of the output: where its values come from and how it is written.
struct PlannedTensor {
  std::string name;                           // GGUF name, "blk.3.attn_q.weight"
  const SafetensorsTensor* source = nullptr;  // nullptr: `values` holds the data
  std::vector<float> values;                  // computed tensors (rope_freqs.weight)
  std::vector<uint64_t> dims;                 // GGUF order: dims[0] is the row length
  gguf::WeightType type = gguf::WeightType::F32;
  // Rows are moved per head of this many rows from the half-split rotary order to the
  // interleaved one; 0: rows kept in order.
  uint64_t permuteHeadRows = 0;
};

// The tensors of a model in output order. Every tensor the architecture needs must be there
// with the shape config.json implies; tensors of no use to inference (rotary caches, pooler and
// pre-training heads) are left out; any other tensor is an error naming it.
Result<std::vector<PlannedTensor>> PlanTensors(const HFModelConfig& cfg,
                                               const SafetensorsModel& model,
                                               gguf::WeightType type);

// The file's metadata: general.*, the architecture's hyperparameters and the tokenizer.
void SetModelMetadata(gguf::Writer& w, const HFModelConfig& cfg, const std::string& name,
                      gguf::WeightType type);
void SetTokenizerMetadata(gguf::Writer& w, const HFTokenizer& tok);
void SetSentenceTransformersMetadata(gguf::Writer& w, const SentenceTransformersInfo& st);

}  // namespace tw::hub::convert
