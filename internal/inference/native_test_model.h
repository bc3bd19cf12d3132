#pragma once
// For tests: a tiny random chat model file. The decoder is a tiny random one (see
// tiny_model_test_util.h); the tokeniser is byte-level BPE over the 256 bytes (no merges) plus
// <|endoftext|>, <|im_start|> and <|im_end|> (the end of a turn, also EOS), and the chat
// template is ChatML.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/models/tiny_model_test_util.h"
#include "internal/tokenizer/vocab.h"

namespace tw::inference::testing {

inline constexpr int32_t kImEnd = 258;

// The ChatML template as SmolLM2-style files carry it (without a default system turn).
inline constexpr std::string_view kChatMLTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
    "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}{% if "
    "add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

inline models::testing::TinyConfig TinyChatConfig(uint32_t seed, int64_t context = 512) {
  models::testing::TinyConfig params;
  params.vocab = 259;
  params.context = context;
  params.seed = seed;
  params.extraMeta = [](gguf::Writer& w) {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    for (int b = 0; b < 256; ++b) {
      tokens.push_back(tokenizer::ByteLevelChars()[static_cast<size_t>(b)]);
      types.push_back(1);
    }
    for (const char* special : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"}) {
      tokens.emplace_back(special);
      types.push_back(3);
    }
    w.SetString("tokenizer.ggml.model", "gpt2");
    w.SetString("tokenizer.ggml.pre", "smollm");
    w.SetStringArray("tokenizer.ggml.tokens", tokens);
    w.SetInt32Array("tokenizer.ggml.token_type", types);
    w.SetStringArray("tokenizer.ggml.merges", {});
    w.SetUInt32("tokenizer.ggml.bos_token_id", 256);
    w.SetUInt32("tokenizer.ggml.eos_token_id", kImEnd);
    w.SetBool("tokenizer.ggml.add_bos_token", false);
    w.SetString("tokenizer.chat_template", kChatMLTemplate);
  };
  return params;
}

// Writes the model of `seed` to `path`; the test fails when it cannot.
inline void WriteTinyChatModel(const std::filesystem::path& path, uint32_t seed,
                               int64_t context = 512) {
  const models::testing::TinyModel m =
      models::testing::BuildTinyModel(TinyChatConfig(seed, context));
  ASSERT_FALSE(m.bytes.empty());
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(m.bytes.data()),
            static_cast<std::streamsize>(m.bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A variant for tests that count tokens: <|endoftext|>, <|im_start|> and <|im_end|> at ids 0, 1
// and 2, then the 256 bytes, then five merged tokens ("he", "ll", "oĠ", "Ġt", "er", in that rank
// order), in a smaller decoder with a context of 256.
inline constexpr int32_t kMergesImStart = 1;
inline constexpr int32_t kMergesImEnd = 2;

inline models::testing::TinyConfig TinyMergesChatConfig(
    gguf::WeightType type = gguf::WeightType::F32) {
  models::testing::TinyConfig params;
  params.layers = 2;
  params.embedding = 64;
  params.heads = 4;
  params.kvHeads = 2;
  params.feedForward = 128;
  params.context = 256;
  params.type = type;
  std::vector<std::string> tokens = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
  for (int b = 0; b < 256; ++b)
    tokens.push_back(tokenizer::ByteLevelChars()[static_cast<size_t>(b)]);
  const std::vector<std::string> merges = {"h e", "l l", "o Ġ", "Ġ t", "e r"};
  for (std::string m : merges) tokens.push_back(m.erase(m.find(' '), 1));
  params.vocab = static_cast<int64_t>(tokens.size());
  params.extraMeta = [tokens, merges](gguf::Writer& w) {
    std::vector<int32_t> types(tokens.size(), 1);
    types[0] = types[1] = types[2] = 3;
    w.SetString("tokenizer.ggml.model", "gpt2");
    w.SetString("tokenizer.ggml.pre", "gpt-2");
    w.SetStringArray("tokenizer.ggml.tokens", tokens);
    w.SetInt32Array("tokenizer.ggml.token_type", types);
    w.SetStringArray("tokenizer.ggml.merges", merges);
    w.SetUInt32("tokenizer.ggml.bos_token_id", kMergesImStart);
    w.SetUInt32("tokenizer.ggml.eos_token_id", kMergesImEnd);
    w.SetBool("tokenizer.ggml.add_bos_token", false);
    w.SetString("tokenizer.chat_template", kChatMLTemplate);
  };
  return params;
}

// Writes TinyMergesChatConfig's model to `path`; false when it could not be built or written.
inline bool WriteTinyMergesChatModel(const std::string& path,
                                     gguf::WeightType type = gguf::WeightType::F32) {
  const models::testing::TinyModel m = models::testing::BuildTinyModel(TinyMergesChatConfig(type));
  if (m.bytes.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(m.bytes.data()),
            static_cast<std::streamsize>(m.bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace tw::inference::testing
