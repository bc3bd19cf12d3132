// A model file as the server loads it: gguf::File::Open, then DecoderModel::Load, then
// Tokenizer::FromGGUF. Every truncated or malformed field of a tiny model, the hyperparameters
// and the vocabulary included, must stop the load with "invalid model file: <what>" (or
// "unsupported ..." naming what is unsupported), never with a crash, an assertion or a huge
// allocation.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/gguf/gguf.h"
#include "internal/gguf/writer.h"
#include "internal/models/decoder_model.h"
#include "internal/models/tiny_model_test_util.h"
#include "internal/tokenizer/tokenizer.h"

namespace tw::models {
namespace {

using gguf::WeightType;
using testing::BuildTinyModel;
using ::testing::StartsWith;
using testing::TinyConfig;
using testing::TinyModel;

constexpr int kVocab = 320;

// A SentencePiece-style vocabulary of kVocab tokens: <unk>, <s>, </s>, the 256 byte tokens, then
// word pieces. `change` may set any key again afterwards (a later Set replaces the value).
struct TokenizerKeys {
  bool model = true;
  size_t tokens = kVocab;
  size_t scores = kVocab;
  size_t types = kVocab;
  std::function<void(gguf::Writer&)> change;
};

void WriteTokenizer(gguf::Writer& w, const TokenizerKeys& t) {
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  for (int b = 0; b < 256; ++b) tokens.push_back(fmt::format("<0x{:02X}>", b));
  for (int i = 0; tokens.size() < t.tokens; ++i) tokens.push_back(fmt::format("\u2581w{}", i));
  tokens.resize(t.tokens);
  std::vector<float> scores(t.scores);
  for (size_t i = 0; i < scores.size(); ++i) scores[i] = -static_cast<float>(i);
  std::vector<int32_t> types(t.types, 1);
  for (size_t i = 0; i < types.size() && i < 259; ++i) types[i] = i == 0 ? 2 : i < 3 ? 3 : 6;
  if (t.model) w.SetString("tokenizer.ggml.model", "llama");
  w.SetStringArray("tokenizer.ggml.tokens", tokens);
  w.SetFloat32Array("tokenizer.ggml.scores", scores);
  w.SetInt32Array("tokenizer.ggml.token_type", types);
  w.SetUInt32("tokenizer.ggml.bos_token_id", 1);
  w.SetUInt32("tokenizer.ggml.eos_token_id", 2);
  w.SetUInt32("tokenizer.ggml.unknown_token_id", 0);
  if (t.change) t.change(w);
}

// Two layers, embedding 64, 4 heads of 16, 2 KV heads, feed-forward 256 (so that ffn_down's
// rows can hold K-quant blocks), all F32.
TinyConfig BaseConfig(TokenizerKeys tok = {}) {
  TinyConfig s;
  s.layers = 2;
  s.embedding = 64;
  s.heads = 4;
  s.kvHeads = 2;
  s.feedForward = 256;
  s.vocab = kVocab;
  s.extraMeta = [tok](gguf::Writer& w) { WriteTokenizer(w, tok); };
  return s;
}

TinyConfig With(std::function<void(TinyConfig&)> change, TokenizerKeys tok = {}) {
  TinyConfig s = BaseConfig(std::move(tok));
  change(s);
  return s;
}

TokenizerKeys Tok(std::function<void(TokenizerKeys&)> change) {
  TokenizerKeys t;
  change(t);
  return t;
}

TokenizerKeys Set(std::function<void(gguf::Writer&)> change) {
  TokenizerKeys t;
  t.change = std::move(change);
  return t;
}

std::vector<uint8_t> Bytes(const TinyConfig& params) { return BuildTinyModel(params).bytes; }

// Where `text` first occurs in `bytes` (the test fails when it does not).
size_t Find(const std::vector<uint8_t>& bytes, std::string_view text) {
  auto it = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  EXPECT_NE(it, bytes.end()) << text;
  return static_cast<size_t>(it - bytes.begin());
}

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(std::min(bytes.size(), size));
  return bytes;
}

// The tensor index entry of `name` given another raw type number.
std::vector<uint8_t> RetypeTensor(std::vector<uint8_t> bytes, std::string_view name,
                                  uint32_t rawType) {
  size_t at = Find(bytes, name) + name.size();
  uint32_t dims = 0;
  std::memcpy(&dims, bytes.data() + at, 4);
  at += 4 + 8 * static_cast<size_t>(dims);
  std::memcpy(bytes.data() + at, &rawType, 4);
  return bytes;
}

// The first error of the load chain, or "" when the whole chain loads.
std::string LoadError(const std::string& path) {
  auto file = gguf::File::Open(path);
  if (!file) return file.error().message();
  auto model = DecoderModel::Load(*file);
  if (!model) return model.error().message();
  auto tok = tokenizer::Tokenizer::FromGGUF(**file);
  if (!tok) return tok.error().message();
  if ((*tok)->VocabSize() != (*model)->config().vocab) return "vocabularies differ";
  return "";
}

class ModelFileLoadTest : public ::testing::Test {
 protected:
  std::string Write(const std::vector<uint8_t>& bytes) {
    const std::string path = (dir_ / "model.gguf").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_ = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("tw-load-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(d);
    return d;
  }();
};

TEST_F(ModelFileLoadTest, TheTinyModelLoads) {
  EXPECT_EQ(LoadError(Write(Bytes(BaseConfig()))), "");
}

TEST_F(ModelFileLoadTest, EachBadFieldGivesItsError) {
  const std::vector<uint8_t> good = Bytes(BaseConfig());
  const auto key = [&](std::string_view k) { return Find(good, k) + k.size(); };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The file's own structure.
      {"cut in the magic", Cut(good, 2), "invalid model file: truncated at byte 0 reading magic"},
      {"cut in the tensor count", Cut(good, 12),
       "invalid model file: truncated at byte 8 reading tensor count"},
      {"cut in the first key", Cut(good, key("general.archi") - 4),
       "invalid model file: tensor count 21 does not fit in a file of 41 bytes"},
      {"cut in the token list", Cut(good, key("tokenizer.ggml.tokens") + 200),
       "invalid model file: key tokenizer.ggml.tokens has an array of 320 values, more than the "
       "184 bytes left"},
      {"cut in the tensor index", Cut(good, key("blk.1.ffn_up.weight") + 6),
       "invalid model file: truncated"},
      {"cut in the last tensor", Cut(good, good.size() - 1),
       "invalid model file: tensor blk.1.ffn_down.weight extends past the end of the file"},
      {"undefined tensor type", RetypeTensor(good, "blk.0.ffn_up.weight", 1000),
       "invalid model file: tensor blk.0.ffn_up.weight has unsupported type 1000"},
      {"unread tensor type", RetypeTensor(good, "blk.0.ffn_down.weight", 16),
       "invalid model file: tensor blk.0.ffn_down.weight has unsupported type IQ2_XXS"},
      // Weight types the kernels do not run, named with the tensor.
      {"Q2_K weights",
       Bytes(With([](auto& s) { s.types["blk.0.ffn_down.weight"] = WeightType::Q2_K; })),
       "unsupported weight type Q2_K in tensor blk.0.ffn_down.weight"},
      {"Q8_K weights",
       Bytes(With([](auto& s) { s.types["blk.1.ffn_down.weight"] = WeightType::Q8_K; })),
       "unsupported weight type Q8_K in tensor blk.1.ffn_down.weight"},
      // Hyperparameters.
      {"no heads", Bytes(With([](auto& s) { s.meta["llama.attention.head_count"] = 0; })),
       "invalid model file: llama.attention.head_count = 0 is not in [1, 1024]"},
      {"more KV heads than heads",
       Bytes(With([](auto& s) { s.meta["llama.attention.head_count_kv"] = 8; })),
       "invalid model file: attention.head_count 4 is not a multiple of head_count_kv 8"},
      {"heads leave an odd head size",
       Bytes(With([](auto& s) { s.meta["llama.attention.head_count"] = 64; })),
       "invalid model file: head dimension 1 is odd or above 1024"},
      {"more blocks than the file holds",
       Bytes(With([](auto& s) { s.meta["llama.block_count"] = 3; })),
       "invalid model file: missing tensor blk.2.attn_norm.weight"},
      {"a huge block count",
       Bytes(With([](auto& s) { s.meta["llama.block_count"] = int64_t{1} << 31; })),
       "invalid model file: llama.block_count = 2147483648 is not in [1, 1024]"},
      {"embedding length against the tensors",
       Bytes(With([](auto& s) { s.meta["llama.embedding_length"] = 128; })),
       "invalid model file: tensor token_embd.weight has dims {64, 320}, expected {128, 320}"},
      {"no feed-forward length",
       Bytes(With([](auto& s) { s.meta["llama.feed_forward_length"] = std::nullopt; })),
       "invalid model file: missing llama.feed_forward_length"},
      {"context length as text",
       Bytes(With([](auto& s) { s.meta["llama.context_length"] = std::string("4096"); })),
       "invalid model file: llama.context_length is not an integer"},
      {"a zero RoPE base", Bytes(With([](auto& s) { s.meta["llama.rope.freq_base"] = 0.0; })),
       "invalid model file: llama.rope.freq_base = 0 is not in (0, 1000000000000]"},
      {"key length against the head size",
       Bytes(With([](auto& s) { s.meta["llama.attention.key_length"] = 32; })),
       "invalid model file: llama.attention.key_length = 32 differs from the head dimension 16"},
      // The vocabulary against the tensors and the token ids against the vocabulary.
      {"one token more than the embedding rows",
       Bytes(With([](auto&) {}, Tok([](auto& t) { t.tokens = t.scores = t.types = kVocab + 1; }))),
       "invalid model file: tensor token_embd.weight has dims {64, 320}, expected {64, 321}"},
      {"tokens that are not text", Bytes(With([](auto&) {}, Set([](gguf::Writer& w) {
                                                w.SetInt32Array("tokenizer.ggml.tokens",
                                                                std::vector<int32_t>(kVocab, 7));
                                              }))),
       "invalid model file: tokenizer.ggml.tokens is not an array of strings"},
      {"BOS past the vocabulary", Bytes(With([](auto&) {}, Set([](gguf::Writer& w) {
                                               w.SetUInt32("tokenizer.ggml.bos_token_id", kVocab);
                                             }))),
       "invalid model file: BOS token id 320 is outside the vocabulary of 320"},
      {"negative EOS", Bytes(With([](auto&) {}, Set([](gguf::Writer& w) {
                                    w.SetInt32("tokenizer.ggml.eos_token_id", -5);
                                  }))),
       "invalid model file: EOS token id -5 is outside the vocabulary of 320"},
      {"huge unknown id", Bytes(With([](auto&) {}, Set([](gguf::Writer& w) {
                                       w.SetUInt64("tokenizer.ggml.unknown_token_id",
                                                   uint64_t{1} << 40);
                                     }))),
       "invalid model file: unknown token id 1099511627776 is outside the vocabulary of 320"},
      {"BOS id as text", Bytes(With([](auto&) {}, Set([](gguf::Writer& w) {
                                      w.SetString("tokenizer.ggml.bos_token_id", "1");
                                    }))),
       "invalid model file: tokenizer.ggml.bos_token_id is not an integer"},
      {"a score short", Bytes(With([](auto&) {}, Tok([](auto& t) { t.scores = kVocab - 1; }))),
       "invalid model file: 319 token scores for 320 tokens"},
      {"a token type more", Bytes(With([](auto&) {}, Tok([](auto& t) { t.types = kVocab + 1; }))),
       "invalid model file: 321 token types for 320 tokens"},
      {"an undefined token type", Bytes(With([](auto&) {}, Set([](gguf::Writer& w) {
                                               std::vector<int32_t> types(kVocab, 1);
                                               types[5] = 99;
                                               w.SetInt32Array("tokenizer.ggml.token_type", types);
                                             }))),
       "invalid model file: token 5 has the unknown type 99"},
      {"no tokeniser model", Bytes(With([](auto&) {}, Tok([](auto& t) { t.model = false; }))),
       "invalid model file: tokenizer.ggml.model is missing"},
      {"an unknown tokeniser model", Bytes(With([](auto&) {}, Set([](gguf::Writer& w) {
                                                  w.SetString("tokenizer.ggml.model", "unigram");
                                                }))),
       "invalid model file: unsupported tokenizer model \"unigram\""},
      {"add_bos_token as a number", Bytes(With([](auto&) {}, Set([](gguf::Writer& w) {
                                                 w.SetUInt32("tokenizer.ggml.add_bos_token", 1);
                                               }))),
       "invalid model file: tokenizer.ggml.add_bos_token is not a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = LoadError(Write(c.bytes));
    if (c.error.ends_with("truncated")) {
      EXPECT_THAT(error, StartsWith(c.error));
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// Whatever the cut, the load ends in an error of the reader: every byte of the header and the
// tensor index, and a stride through the data.
TEST_F(ModelFileLoadTest, EveryCutIsAnError) {
  const std::vector<uint8_t> good = Bytes(BaseConfig());
  auto file = gguf::File::Parse(good);
  ASSERT_TRUE(file.has_value());
  uint64_t dataStart = good.size();
  for (const auto& t : (*file)->tensors()) {
    dataStart = std::min<uint64_t>(dataStart, static_cast<uint64_t>(t.data - good.data()));
  }
  std::vector<size_t> cuts;
  for (size_t n = 0; n <= dataStart; ++n) cuts.push_back(n);
  for (size_t n = dataStart; n < good.size(); n += 997) cuts.push_back(n);
  cuts.push_back(good.size() - 1);
  for (const size_t n : cuts) {
    const std::vector<uint8_t> cut = Cut(good, n);
    auto parsed = gguf::File::Parse(cut);
    ASSERT_FALSE(parsed.has_value()) << "a file cut to " << n << " bytes parsed";
    ASSERT_THAT(parsed.error().message(), StartsWith("invalid model file: ")) << n;
  }
}

}  // namespace
}  // namespace tw::models
