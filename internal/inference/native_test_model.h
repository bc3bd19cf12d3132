#pragma once
// A tiny chat model for the tests of the native driver: random decoder weights (the models
// package's fixture), a byte-level BPE vocabulary of the 256 byte characters and a few merges, the
// ChatML specials, and a ChatML chat template. Its replies are random text, but the same request
// always gets the same tokens.

#include <fstream>
#include <string>
#include <vector>

#include "internal/models/tiny_model_test_util.h"

namespace tw::inference::testing {

// The byte-level alphabet: byte b as the character GPT-2's tokenizer gives it, in UTF-8.
inline std::vector<std::string> ByteLevelAlphabet() {
  std::vector<std::string> out(256);
  int next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    const int cp = printable ? b : next++;
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    out[static_cast<size_t>(b)] = s;
  }
  return out;
}

inline constexpr int32_t kTinyImStart = 1;
inline constexpr int32_t kTinyImEnd = 2;

inline models::testing::TinySpec TinyChatSpec(gguf::WeightType type = gguf::WeightType::F32) {
  models::testing::TinySpec spec;
  spec.layers = 2;
  spec.embedding = 64;
  spec.heads = 4;
  spec.kvHeads = 2;
  spec.feedForward = 128;
  spec.context = 256;
  spec.type = type;
  // <|endoftext|>, <|im_start|>, <|im_end|>, the bytes, then merged tokens.
  std::vector<std::string> tokens = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
  const auto bytes = ByteLevelAlphabet();
  tokens.insert(tokens.end(), bytes.begin(), bytes.end());
  const std::vector<std::string> merges = {"h e", "l l", "o Ġ", "Ġ t", "e r"};
  for (const std::string& m : merges)
    tokens.push_back(m.substr(0, m.find(' ')) + m.substr(m.find(' ') + 1));
  spec.vocab = static_cast<int64_t>(tokens.size());
  spec.extraMeta = [tokens, merges](gguf::Writer& w) {
    std::vector<int32_t> types(tokens.size(), 1);
    types[0] = types[1] = types[2] = 3;
    w.SetString("tokenizer.ggml.model", "gpt2");
    w.SetString("tokenizer.ggml.pre", "gpt-2");
    w.SetStringArray("tokenizer.ggml.tokens", tokens);
    w.SetInt32Array("tokenizer.ggml.token_type", types);
    w.SetStringArray("tokenizer.ggml.merges", merges);
    w.SetUInt32("tokenizer.ggml.bos_token_id", kTinyImStart);
    w.SetUInt32("tokenizer.ggml.eos_token_id", kTinyImEnd);
    w.SetBool("tokenizer.ggml.add_bos_token", false);
    w.SetString("tokenizer.chat_template",
                "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
                "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}{% if "
                "add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}");
  };
  return spec;
}

// Writes the model's file to `path`; false when it could not be built or written.
inline bool WriteTinyChatModel(const std::string& path,
                               gguf::WeightType type = gguf::WeightType::F32) {
  const models::testing::TinyModel m = models::testing::BuildTinyModel(TinyChatSpec(type));
  if (m.bytes.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(m.bytes.data()),
            static_cast<std::streamsize>(m.bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace tw::inference::testing
