#include "internal/models/decoder_config.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "internal/models/assign_or_return.h"
#include "internal/models/model_keys.h"

namespace tw::models {
namespace {

// Bounds far above any real model of this family, low enough that buffers sized from them stay
// sane even before the tensors' own sizes are checked against the file.
constexpr int64_t kMaxLayers = 1024;
constexpr int64_t kMaxEmbedding = 1 << 16;
constexpr int64_t kMaxFeedForward = 1 << 18;
constexpr int64_t kMaxHeads = 1024;
constexpr int64_t kMaxHeadDim = 1024;
constexpr int64_t kMaxVocab = 1 << 22;
constexpr int64_t kMaxTrainedContext = 1 << 24;

}  // namespace

int64_t ContextCapFromEnvironment() {
  const char* env = std::getenv("TW_CONTEXT");
  if (env == nullptr) return kDefaultContextCap;
  int64_t n = 0;
  const char* end = env + std::strlen(env);
  const auto [ptr, ec] = std::from_chars(env, end, n);
  if (ec != std::errc() || ptr != end || n <= 0) return kDefaultContextCap;
  return n;
}

Result<DecoderConfig> ReadDecoderConfig(const gguf::File& file, int64_t contextCap) {
  DecoderConfig c;
  c.architectureName = file.architecture();
  if (c.architectureName == "llama") {
    c.architecture = Architecture::Llama;
  } else if (c.architectureName == "qwen2") {
    c.architecture = Architecture::Qwen2;
  } else {
    return Fail(fmt::format("unsupported architecture {}",
                            c.architectureName.empty() ? "(none)" : c.architectureName));
  }
  const auto key = [&](std::string_view suffix) { return file.ArchKey(suffix); };

  TW_ASSIGN_OR_RETURN(c.layers, RequiredInt(file, key("block_count"), 1, kMaxLayers));
  TW_ASSIGN_OR_RETURN(c.embedding, RequiredInt(file, key("embedding_length"), 1, kMaxEmbedding));
  TW_ASSIGN_OR_RETURN(c.feedForward,
                      RequiredInt(file, key("feed_forward_length"), 1, kMaxFeedForward));
  TW_ASSIGN_OR_RETURN(c.heads, RequiredInt(file, key("attention.head_count"), 1, kMaxHeads));
  {
    std::optional<int64_t> kv;
    TW_ASSIGN_OR_RETURN(kv, IntKey(file, key("attention.head_count_kv"), 1, kMaxHeads));
    c.kvHeads = kv.value_or(c.heads);
  }
  if (c.heads % c.kvHeads != 0) {
    return InvalidModel(fmt::format("attention.head_count {} is not a multiple of head_count_kv {}",
                                    c.heads, c.kvHeads));
  }
  if (c.embedding % c.heads != 0) {
    return InvalidModel(fmt::format(
        "embedding_length {} is not a multiple of attention.head_count {}", c.embedding, c.heads));
  }
  c.headDim = c.embedding / c.heads;
  if (c.headDim % 2 != 0 || c.headDim > kMaxHeadDim) {
    return InvalidModel(
        fmt::format("head dimension {} is odd or above {}", c.headDim, kMaxHeadDim));
  }
  for (const char* k : {"attention.key_length", "attention.value_length"}) {
    std::optional<int64_t> len;
    TW_ASSIGN_OR_RETURN(len, IntKey(file, key(k), 1, kMaxHeadDim));
    if (len && *len != c.headDim) {
      return InvalidModel(
          fmt::format("{} = {} differs from the head dimension {}", key(k), *len, c.headDim));
    }
  }
  {
    std::optional<int64_t> rope;
    TW_ASSIGN_OR_RETURN(rope, IntKey(file, key("rope.dimension_count"), 2, c.headDim));
    c.ropeDim = rope.value_or(c.headDim);
    if (c.ropeDim != c.headDim) {
      return Fail(fmt::format("unsupported rope.dimension_count {}: only whole heads ({}) rotate",
                              c.ropeDim, c.headDim));
    }
  }
  if (const auto scaling = file.GetString(key("rope.scaling.type"));
      scaling && *scaling != "none") {
    return Fail(fmt::format("unsupported rope scaling {}", *scaling));
  }
  TW_ASSIGN_OR_RETURN(c.rmsEps,
                      PositiveFloat(file, key("attention.layer_norm_rms_epsilon"), 1e-5f, 1.0));
  TW_ASSIGN_OR_RETURN(c.ropeBase, PositiveFloat(file, key("rope.freq_base"), 10000.0f, 1e12));
  TW_ASSIGN_OR_RETURN(c.trainedContext,
                      RequiredInt(file, key("context_length"), 1, kMaxTrainedContext));
  c.context = std::min(c.trainedContext, std::max<int64_t>(contextCap, 1));

  if (const gguf::Value* tokens = file.Find("tokenizer.ggml.tokens"); tokens != nullptr) {
    const gguf::Array* a = tokens->AsArray();
    if (a == nullptr) return InvalidModel("tokenizer.ggml.tokens is not an array");
    c.vocab = static_cast<int64_t>(a->items.size());
    if (c.vocab < 1 || c.vocab > kMaxVocab) {
      return InvalidModel(fmt::format("tokenizer.ggml.tokens holds {} tokens", c.vocab));
    }
  } else {
    TW_ASSIGN_OR_RETURN(c.vocab, RequiredInt(file, key("vocab_size"), 1, kMaxVocab));
  }
  return c;
}

}  // namespace tw::models
