#pragma once
// LocalEmbeddingProvider: deterministic, unit-length embedding vectors computed locally.
// The vector depends only on the byte length of the text; no model is consulted.

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tw::embeddings {

inline constexpr int kDefaultDimension = 384;

class LocalEmbeddingProvider {
 public:
  // Returns `dimension` non-negative numbers (384 when dimension < 1) whose squares sum to 1.
  // The context is not consulted; the call never fails.
  Result<std::vector<double>> GenerateEmbedding(const ContextPtr& ctx, std::string_view text,
                                                int dimension) const;
};

}  // namespace tw::embeddings
