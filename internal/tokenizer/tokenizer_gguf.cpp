// The tokenizer.ggml.* keys of a GGUF file.

#include <fmt/format.h>

#include "internal/gguf/gguf.h"
#include "internal/tokenizer/tokenizer.h"

namespace tw::tokenizer {

namespace {

Status readId(const gguf::File& f, std::string_view key, int64_t& out) {
  const gguf::Value* v = f.Find(key);
  if (v == nullptr) return {};
  auto id = v->AsInt();
  if (!id) return Fail(fmt::format("invalid model file: {} is not an integer", key));
  // Some writers mark "none" as -1 stored unsigned.
  out = *id == 0xFFFFFFFF ? -1 : *id;
  return {};
}

Status readBool(const gguf::File& f, std::string_view key, std::optional<bool>& out) {
  if (f.Find(key) == nullptr) return {};
  auto b = f.GetBool(key);
  if (!b) return Fail(fmt::format("invalid model file: {} is not a boolean", key));
  out = *b;
  return {};
}

}  // namespace

Result<std::shared_ptr<const Tokenizer>> Tokenizer::FromGGUF(const gguf::File& file) {
  TokenizerData params;
  auto model = file.GetString("tokenizer.ggml.model");
  if (!model) return Fail("invalid model file: tokenizer.ggml.model is missing");
  params.model = *model;
  if (file.Find("tokenizer.ggml.pre") != nullptr) {
    auto pre = file.GetString("tokenizer.ggml.pre");
    if (!pre) return Fail("invalid model file: tokenizer.ggml.pre is not a string");
    params.pre = *pre;
  }

  auto tokens = file.GetStringArray("tokenizer.ggml.tokens");
  if (!tokens) {
    return Fail(file.Find("tokenizer.ggml.tokens") == nullptr
                    ? "invalid model file: tokenizer.ggml.tokens is missing"
                    : "invalid model file: tokenizer.ggml.tokens is not an array of strings");
  }
  params.tokens.assign(tokens->begin(), tokens->end());

  if (file.Find("tokenizer.ggml.token_type") != nullptr) {
    auto types = file.GetIntArray("tokenizer.ggml.token_type");
    if (!types)
      return Fail("invalid model file: tokenizer.ggml.token_type is not an integer array");
    params.types.reserve(types->size());
    for (int64_t t : *types) {
      // Out-of-range values are reported by FromData.
      params.types.push_back(t < 0 || t > 255 ? -1 : static_cast<int32_t>(t));
    }
  }
  if (file.Find("tokenizer.ggml.scores") != nullptr) {
    auto scores = file.GetFloatArray("tokenizer.ggml.scores");
    if (!scores) return Fail("invalid model file: tokenizer.ggml.scores is not a number array");
    params.scores.reserve(scores->size());
    for (double s : *scores) params.scores.push_back(static_cast<float>(s));
  }
  if (file.Find("tokenizer.ggml.merges") != nullptr) {
    auto merges = file.GetStringArray("tokenizer.ggml.merges");
    if (!merges)
      return Fail("invalid model file: tokenizer.ggml.merges is not an array of strings");
    params.merges.assign(merges->begin(), merges->end());
  } else if (params.model == "gpt2") {
    return Fail("invalid model file: tokenizer.ggml.merges is missing");
  }

  struct IdKey {
    std::string_view key;
    int64_t* out;
  };
  const IdKey ids[] = {
      {"tokenizer.ggml.bos_token_id", &params.bos},
      {"tokenizer.ggml.eos_token_id", &params.eos},
      {"tokenizer.ggml.eot_token_id", &params.eot},
      {"tokenizer.ggml.eom_token_id", &params.eom},
      {"tokenizer.ggml.unknown_token_id", &params.unk},
      {"tokenizer.ggml.padding_token_id", &params.pad},
      // The format spells it so; the corrected spelling is read too.
      {"tokenizer.ggml.seperator_token_id", &params.sep},
      {"tokenizer.ggml.separator_token_id", &params.sep},
      {"tokenizer.ggml.cls_token_id", &params.cls},
      {"tokenizer.ggml.mask_token_id", &params.mask},
  };
  for (const auto& [key, out] : ids) {
    if (auto s = readId(file, key, *out); !s) return Fail(s.error());
  }
  if (auto s = readBool(file, "tokenizer.ggml.add_bos_token", params.addBos); !s) {
    return Fail(s.error());
  }
  if (auto s = readBool(file, "tokenizer.ggml.add_eos_token", params.addEos); !s) {
    return Fail(s.error());
  }
  if (auto s = readBool(file, "tokenizer.ggml.add_space_prefix", params.addSpacePrefix); !s) {
    return Fail(s.error());
  }
  std::optional<bool> lower;
  if (auto s = readBool(file, "tokenizer.ggml.do_lower_case", lower); !s) return Fail(s.error());
  params.lowercase = lower.value_or(true);
  if (auto s = readBool(file, "tokenizer.ggml.strip_accents", params.stripAccents); !s) {
    return Fail(s.error());
  }
  return FromData(std::move(params));
}

}  // namespace tw::tokenizer
