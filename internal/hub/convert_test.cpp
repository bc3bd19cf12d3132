// Conversion of tiny Hugging Face folders written by the tests: the output loads in the decoder
// and the tokenizer, the rotary row order, the pre-split choice, refused architectures and
// hostile safetensors files.

#include "internal/hub/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/gguf/gguf.h"
#include "internal/hub/hf_config.h"
#include "internal/hub/safetensors.h"
#include "internal/hub/tiny_repos_testing.h"
#include "internal/kernels/quant.h"
#include "internal/models/decoder_model.h"
#include "internal/tokenizer/tokenizer.h"
#include "internal/tokenizer/vocab.h"
#include "tests/support/temp_dir.h"

namespace tw::hub {
namespace {

namespace json = boost::json;
using gguf::WeightType;
using ::testing::HasSubstr;

// A tensor for the safetensors fixture, stored F32 (or BF16 when asked).
struct FixtureTensor {
  std::string name;
  std::vector<uint64_t> shape;
  std::vector<float> values;
  bool bf16 = false;
};

std::vector<uint8_t> SafetensorsBytes(const std::vector<FixtureTensor>& tensors) {
  json::object header;
  std::vector<uint8_t> data;
  for (const auto& t : tensors) {
    const uint64_t begin = data.size();
    for (float v : t.values) {
      uint32_t bits = 0;
      std::memcpy(&bits, &v, 4);
      if (t.bf16) {
        const uint16_t b = static_cast<uint16_t>(bits >> 16);
        data.push_back(static_cast<uint8_t>(b));
        data.push_back(static_cast<uint8_t>(b >> 8));
      } else {
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(bits >> (8 * i)));
      }
    }
    json::array shape;
    for (uint64_t d : t.shape) shape.push_back(d);
    header[t.name] = {{"dtype", t.bf16 ? "BF16" : "F32"},
                      {"shape", shape},
                      {"data_offsets", {begin, static_cast<uint64_t>(data.size())}}};
  }
  const std::string h = json::serialize(header);
  std::vector<uint8_t> out;
  out.reserve(8 + h.size() + data.size());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(h.size() >> (8 * i)));
  for (char c : h) out.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : data) out.push_back(b);
  return out;
}

struct TinyShape {
  std::string architecture = "LlamaForCausalLM";
  uint64_t hidden = 64, heads = 4, kvHeads = 2, layers = 2, ff = 96, vocab = 272;
  bool tied = true;
};

// A decoder folder: config.json, a byte-level BPE tokenizer.json (the 256 byte tokens, merges
// "h e", "l l", "he ll", "hell o", then <|im_start|> and <|im_end|> as special added tokens),
// tokenizer_config.json with a ChatML template, and model.safetensors of random weights whose
// q_proj of layer 0 holds row * 1000 + column so that moved rows can be recognised.
class DecoderFolder {
 public:
  explicit DecoderFolder(TinyShape s = {}) : s_(s) {
    const bool qwen = s.architecture == "Qwen2ForCausalLM";
    json::object cfg = {{"architectures", {s.architecture}},
                        {"hidden_size", s.hidden},
                        {"intermediate_size", s.ff},
                        {"num_hidden_layers", s.layers},
                        {"num_attention_heads", s.heads},
                        {"num_key_value_heads", s.kvHeads},
                        {"max_position_embeddings", 128},
                        {"vocab_size", s.vocab},
                        {"rms_norm_eps", 1e-5},
                        {"rope_theta", 50000.0},
                        {"hidden_act", "silu"},
                        {"tie_word_embeddings", s.tied},
                        {"bos_token_id", 256},
                        {"eos_token_id", 257}};
    dir_.WriteFile("config.json", json::serialize(cfg));

    json::object vocab;
    for (int b = 0; b < 256; ++b) vocab[tokenizer::ByteLevelChars()[static_cast<size_t>(b)]] = b;
    const std::vector<std::string> merged = {"he", "ll", "hell", "hello"};
    for (size_t i = 0; i < merged.size(); ++i) vocab[merged[i]] = 258 + i;
    const json::value pre = json::parse(testing::TinyPreTokenizer(qwen));
    const json::value normalizer = json::parse(testing::TinyNormalizer(qwen));
    json::object tok = {
        {"added_tokens",
         {{{"id", 256}, {"content", "<|im_start|>"}, {"special", true}},
          {{"id", 257}, {"content", "<|im_end|>"}, {"special", true}}}},
        {"normalizer", normalizer},
        {"pre_tokenizer", pre},
        {"model",
         {{"type", "BPE"}, {"vocab", vocab}, {"merges", {"h e", "l l", "he ll", "hell o"}}}}};
    dir_.WriteFile("tokenizer.json", json::serialize(tok));
    dir_.WriteFile("tokenizer_config.json", testing::TinyTokenizerConfig());

    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    auto random = [&](std::string name, std::vector<uint64_t> shape) {
      uint64_t n = 1;
      for (uint64_t d : shape) n *= d;
      FixtureTensor t{std::move(name), std::move(shape), std::vector<float>(n), false};
      for (float& v : t.values) v = normal(rng);
      tensors_.push_back(std::move(t));
    };
    auto ones = [&](std::string name, uint64_t n) {
      tensors_.push_back({std::move(name), {n}, std::vector<float>(n, 1.0f), false});
    };
    const uint64_t hd = s.hidden / s.heads, q = s.heads * hd, kv = s.kvHeads * hd;
    random("model.embed_tokens.weight", {s.vocab, s.hidden});
    for (uint64_t i = 0; i < s.layers; ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      ones(p + "input_layernorm.weight", s.hidden);
      ones(p + "post_attention_layernorm.weight", s.hidden);
      if (i == 0) {
        FixtureTensor t{
            p + "self_attn.q_proj.weight", {q, s.hidden}, std::vector<float>(q * s.hidden), false};
        for (uint64_t r = 0; r < q; ++r) {
          for (uint64_t c = 0; c < s.hidden; ++c)
            t.values[r * s.hidden + c] = static_cast<float>(r * 1000 + c);
        }
        tensors_.push_back(std::move(t));
      } else {
        random(p + "self_attn.q_proj.weight", {q, s.hidden});
      }
      random(p + "self_attn.k_proj.weight", {kv, s.hidden});
      random(p + "self_attn.v_proj.weight", {kv, s.hidden});
      random(p + "self_attn.o_proj.weight", {s.hidden, q});
      if (qwen) {
        random(p + "self_attn.q_proj.bias", {q});
        random(p + "self_attn.k_proj.bias", {kv});
        random(p + "self_attn.v_proj.bias", {kv});
      }
      random(p + "mlp.gate_proj.weight", {s.ff, s.hidden});
      random(p + "mlp.up_proj.weight", {s.ff, s.hidden});
      random(p + "mlp.down_proj.weight", {s.hidden, s.ff});
    }
    ones("model.norm.weight", s.hidden);
    if (!s.tied) random("lm_head.weight", {s.vocab, s.hidden});
    WriteWeights();
  }

  void WriteWeights() {
    const auto bytes = SafetensorsBytes(tensors_);
    dir_.WriteFile("model.safetensors", std::string(bytes.begin(), bytes.end()));
  }

  const std::string& Path() const { return dir_.Path(); }
  std::string Out(std::string_view name) const { return dir_.Join(name); }
  std::vector<FixtureTensor>& tensors() { return tensors_; }
  tw::testing::TempDir& dir() { return dir_; }
  const TinyShape& shape() const { return s_; }

 private:
  TinyShape s_;
  tw::testing::TempDir dir_;
  std::vector<FixtureTensor> tensors_;
};

std::shared_ptr<const gguf::File> OpenOrFail(const std::string& path) {
  auto f = gguf::File::Open(path);
  EXPECT_TRUE(f) << f.error().message();
  return f ? *f : nullptr;
}

std::vector<float> Dequantized(const gguf::TensorInfo& t) {
  std::vector<float> out(t.Elements());
  kernels::KernelsFor(t.type)->dequantize(t.data, out.data(), static_cast<int64_t>(out.size()));
  return out;
}

TEST(Convert, TinyLlamaFolderLoadsInTheDecoderAndTokenizer) {
  DecoderFolder folder;
  const std::string out = folder.Out("tiny.gguf");
  auto summary = ConvertModelFolder(folder.Path(), WeightType::F32, out);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->architecture, "llama");
  auto file = OpenOrFail(out);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetUInt("llama.block_count"), 2u);
  EXPECT_EQ(file->GetUInt("llama.attention.head_count_kv"), 2u);
  EXPECT_EQ(file->GetUInt("llama.context_length"), 128u);
  EXPECT_EQ(file->GetFloat("llama.rope.freq_base"), 50000.0);
  EXPECT_EQ(file->GetString("tokenizer.ggml.pre"), "gpt-2");
  EXPECT_EQ(file->GetUInt("tokenizer.ggml.bos_token_id"), 256u);
  EXPECT_EQ(file->GetUInt("tokenizer.ggml.eos_token_id"), 257u);
  EXPECT_THAT(file->GetString("tokenizer.chat_template").value_or(""), HasSubstr("<|im_start|>"));
  // Tied: no output matrix.
  EXPECT_EQ(file->FindTensor("output.weight"), nullptr);

  auto model = models::DecoderModel::Load(file);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ((*model)->config().vocab, 272);
  auto cache = (*model)->NewCache(models::KVCacheType::F32);
  std::vector<float> logits(272);
  const std::vector<int32_t> prompt = {256, 261, 257};
  models::SequenceBatch b{&cache, prompt, logits.data(), false};
  kernels::ComputePool pool(1);
  ASSERT_TRUE((*model)->Forward(pool, std::span(&b, 1)));
  EXPECT_TRUE(std::all_of(logits.begin(), logits.end(), [](float x) { return std::isfinite(x); }));

  auto tok = tokenizer::Tokenizer::FromGGUF(*file);
  ASSERT_TRUE(tok) << tok.error().message();
  // "hello" merges whole; the special tokens are matched in the text; unused ids are padding.
  EXPECT_EQ((*tok)->Encode("<|im_start|>hello<|im_end|>", false, true),
            (std::vector<int32_t>{256, 261, 257}));
  EXPECT_EQ((*tok)->Type(262), tokenizer::TokenType::Unused);
  EXPECT_FALSE((*tok)->AddBos());
}

TEST(Convert, LlamaQueryAndKeyRowsMoveToTheInterleavedOrderQwen2KeepsThem) {
  for (const std::string arch : {"LlamaForCausalLM", "Qwen2ForCausalLM"}) {
    TinyShape s;
    s.architecture = arch;
    DecoderFolder folder(s);
    const std::string out = folder.Out("tiny.gguf");
    auto summary = ConvertModelFolder(folder.Path(), WeightType::F32, out);
    ASSERT_TRUE(summary) << arch << ": " << summary.error().message();
    auto file = OpenOrFail(out);
    ASSERT_NE(file, nullptr);
    const gguf::TensorInfo* q = file->FindTensor("blk.0.attn_q.weight");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->dims, (std::vector<uint64_t>{64, 64}));
    const auto w = Dequantized(*q);
    // Head 1 (rows 16..31), pair i = 3: Hugging Face rows 16 + 3 and 16 + 3 + 8.
    const auto at = [&](uint64_t row, uint64_t col) { return w[row * 64 + col]; };
    if (arch == "LlamaForCausalLM") {
      EXPECT_EQ(at(16 + 6, 5), 19 * 1000 + 5);
      EXPECT_EQ(at(16 + 7, 5), 27 * 1000 + 5);
      EXPECT_EQ(file->FindTensor("blk.0.attn_q.bias"), nullptr);
    } else {
      EXPECT_EQ(at(16 + 6, 5), 22 * 1000 + 5);
      EXPECT_EQ(at(16 + 7, 5), 23 * 1000 + 5);
      EXPECT_NE(file->FindTensor("blk.0.attn_q.bias"), nullptr);
      EXPECT_EQ(file->GetString("tokenizer.ggml.pre"), "qwen2");
      auto model = models::DecoderModel::Load(file);
      EXPECT_TRUE(model) << model.error().message();
    }
  }
}

TEST(Convert, WeightTypesQuantiseMatricesAndKeepNormsF32) {
  TinyShape s;
  s.tied = false;
  DecoderFolder folder(s);
  const FixtureTensor* up = nullptr;
  for (const auto& t : folder.tensors()) {
    if (t.name == "model.layers.1.mlp.up_proj.weight") up = &t;
  }
  ASSERT_NE(up, nullptr);
  const struct {
    WeightType type;
    double tolerance;  // largest element error against the source, values of sd 0.05
  } cases[] = {{WeightType::F32, 0},
               {WeightType::F16, 1e-4},
               {WeightType::Q8_0, 2e-3},
               {WeightType::Q4_0, 3e-2}};
  for (const auto& c : cases) {
    const std::string name(gguf::LayoutOf(c.type).name);
    const std::string out = folder.Out(name + ".gguf");
    auto summary = ConvertModelFolder(folder.Path(), c.type, out);
    ASSERT_TRUE(summary) << name << ": " << summary.error().message();
    auto file = OpenOrFail(out);
    ASSERT_NE(file, nullptr);
    const gguf::TensorInfo* t = file->FindTensor("blk.1.ffn_up.weight");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, c.type) << name;
    EXPECT_EQ(file->FindTensor("blk.1.ffn_norm.weight")->type, WeightType::F32) << name;
    EXPECT_EQ(file->FindTensor("output.weight")->type, c.type) << name;
    const auto w = Dequantized(*t);
    double worst = 0;
    for (size_t i = 0; i < w.size(); ++i)
      worst = std::max(worst, std::fabs(static_cast<double>(w[i]) - up->values[i]));
    EXPECT_LE(worst, c.tolerance) << name;
    auto model = models::DecoderModel::Load(file);
    EXPECT_TRUE(model) << name << ": " << model.error().message();
  }
}

TEST(Convert, UnsupportedArchitectureIsRefusedFromConfigAlone) {
  EXPECT_TRUE(CheckConvertible(R"({"architectures":["LlamaForCausalLM"],"hidden_size":64,
      "intermediate_size":96,"num_hidden_layers":1,"num_attention_heads":4,"vocab_size":10,
      "max_position_embeddings":16})"));
  auto s = CheckConvertible(R"({"architectures":["GPT2LMHeadModel"],"n_embd":64})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unsupported architecture GPT2LMHeadModel");

  // A folder of only that config.json: the architecture is the error, not the missing weights.
  tw::testing::TempDir dir;
  dir.WriteFile("config.json", R"({"architectures":["MambaForCausalLM"]})");
  auto r = ConvertModelFolder(dir.Path(), WeightType::F16, dir.Join("out.gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported architecture MambaForCausalLM");
}

TEST(Convert, HyperparametersTheDecoderCannotRunAreRefused) {
  const struct {
    std::string change;
    std::string want;
  } cases[] = {
      {R"("num_attention_heads":5)", "not a multiple of num_attention_heads"},
      {R"("num_key_value_heads":3)", "not a multiple of num_key_value_heads"},
      {R"("num_hidden_layers":0)", "num_hidden_layers = 0"},
      {R"("hidden_act":"gelu")", "hidden_act gelu"},
      {R"("rope_scaling":{"type":"yarn","factor":4})", "rope_scaling yarn"},
      {R"("vocab_size":"big")", "vocab_size is not a non-negative integer"},
  };
  for (const auto& c : cases) {
    json::object cfg = json::parse(R"({"architectures":["LlamaForCausalLM"],"hidden_size":64,
        "intermediate_size":96,"num_hidden_layers":1,"num_attention_heads":4,"num_key_value_heads":2,
        "vocab_size":10,"max_position_embeddings":16})")
                           .as_object();
    const json::object change = json::parse("{" + c.change + "}").as_object();
    for (const auto& [k, v] : change) cfg[k] = v;
    auto s = CheckConvertible(json::serialize(cfg));
    ASSERT_FALSE(s) << c.change;
    EXPECT_THAT(s.error().message(), HasSubstr(c.want)) << c.change;
  }
}

TEST(Convert, PreSplitIsChosenFromTheWholePreTokenizerAndNormalizer) {
  const std::string byteLevel = R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":true})";
  const std::string byteLevelNoRegex =
      R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":false})";
  const auto split = [](std::string_view digits) {
    return std::string(
               R"({"type":"Split","pattern":{"Regex":"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N})") +
           std::string(digits) +
           R"(| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"},"behavior":"Isolated","invert":false})";
  };
  const std::string nfc = R"({"type":"NFC"})";
  const struct {
    std::string normalizer, pre, want;
  } cases[] = {
      {"null", byteLevel, "gpt-2"},
      {"null",
       R"({"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":true},)" +
           byteLevel + "]}",
       "smollm"},
      {"null",
       R"({"type":"Sequence","pretokenizers":[)" + split("{1,3}") + "," + byteLevelNoRegex + "]}",
       "llama-bpe"},
      {nfc, R"({"type":"Sequence","pretokenizers":[)" + split("") + "," + byteLevelNoRegex + "]}",
       "qwen2"},
      // The same split pattern with the other normaliser is neither family.
      {"null",
       R"({"type":"Sequence","pretokenizers":[)" + split("") + "," + byteLevelNoRegex + "]}", ""},
      {nfc, byteLevel, ""},
      {"null",
       R"({"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":false},)" +
           byteLevel + "]}",
       ""},
      {"null", R"({"type":"Metaspace","replacement":"_"})", ""},
  };
  for (const auto& c : cases) {
    auto got = ChoosePreSplit(c.normalizer, c.pre);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.pre << " gave " << *got;
      EXPECT_THAT(got.error().message(), HasSubstr("unsupported tokenizer pre-split"));
    } else {
      ASSERT_TRUE(got) << c.pre << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Bytes of a file with the given header text and data section.
std::string RawSafetensors(std::string_view header, size_t dataBytes) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i)
    out[static_cast<size_t>(i)] = static_cast<char>(header.size() >> (8 * i));
  out += header;
  out.append(dataBytes, '\0');
  return out;
}

TEST(Convert, HostileSafetensorsFailCleanlyAndLeaveTheOutputAlone) {
  const struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"", "empty"},
      {std::string("\x10\x00\x00", 3), "shorter than its 8-byte header length"},
      {RawSafetensors("{}", 0).substr(0, 9), "exceeds the file"},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\x7f{}", 10), "exceeds the limit"},
      {RawSafetensors(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4),
       "exceeds the data section"},
      {RawSafetensors(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       "its shape and dtype need 12"},
      {RawSafetensors(
           R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
           8),
       "overlaps"},
      {RawSafetensors(R"({"a":{"dtype":"Q9","shape":[1],"data_offsets":[0,1]}})", 1),
       "unknown dtype Q9"},
      {RawSafetensors(
           R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,0]}})", 0),
       "overflows"},
      {RawSafetensors(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4),
       "not a non-negative integer"},
      {RawSafetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 8),
       "bytes that no tensor uses"},
      {RawSafetensors(R"({"a":[1,2]})", 0), "is not an object"},
      {RawSafetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]})", 4),
       "not valid JSON"},
  };
  DecoderFolder folder;
  const std::string out = folder.Out("kept.gguf");
  {
    std::ofstream good(out);
    good << "an earlier good file";
  }
  for (const auto& c : cases) {
    folder.dir().WriteFile("model.safetensors", c.bytes);
    auto r = ConvertModelFolder(folder.Path(), WeightType::Q8_0, out);
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().message(), HasSubstr("invalid safetensors file")) << c.want;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
  std::ifstream kept(out);
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "an earlier good file");
}

TEST(Convert, WeightsThatDisagreeWithTheConfigAreNamed) {
  DecoderFolder folder;
  auto& ts = folder.tensors();
  // A wrong shape, then a missing tensor, then a stray one.
  ts[4].shape = {ts[4].shape[1], ts[4].shape[0]};
  folder.WriteWeights();
  auto r = ConvertModelFolder(folder.Path(), WeightType::F32, folder.Out("x.gguf"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("has shape [64, 32], config.json implies [32, 64]"));
  std::swap(ts[4].shape[0], ts[4].shape[1]);
  const FixtureTensor removed = ts.back();
  ts.pop_back();
  folder.WriteWeights();
  r = ConvertModelFolder(folder.Path(), WeightType::F32, folder.Out("x.gguf"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("missing tensor " + removed.name));
  ts.push_back(removed);
  ts.push_back({"model.vision_tower.weight", {2}, {1, 2}, false});
  folder.WriteWeights();
  r = ConvertModelFolder(folder.Path(), WeightType::F32, folder.Out("x.gguf"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("unexpected tensor model.vision_tower.weight"));
}

}  // namespace
}  // namespace tw::hub

namespace tw::hub {
namespace {

// A sentence-transformers BERT folder: a WordPiece vocabulary, mean pooling, normalisation and a
// max_seq_length below the position count.
TEST(Convert, BertFolderKeepsPoolingNormalisationAndInputLimit) {
  tw::testing::TempDir dir;
  const uint64_t hidden = 32, ff = 64, layers = 1, positions = 40;
  const std::vector<std::string> words = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]",
                                          "hello", "world", "##s",   ",",     "un"};
  const uint64_t vocab = words.size();
  dir.WriteFile("config.json", json::serialize(json::object{{"architectures", {"BertModel"}},
                                                            {"hidden_size", hidden},
                                                            {"intermediate_size", ff},
                                                            {"num_hidden_layers", layers},
                                                            {"num_attention_heads", 4},
                                                            {"max_position_embeddings", positions},
                                                            {"vocab_size", vocab},
                                                            {"type_vocab_size", 2},
                                                            {"layer_norm_eps", 1e-12},
                                                            {"hidden_act", "gelu"}}));
  json::object v;
  for (size_t i = 0; i < words.size(); ++i) v[words[i]] = i;
  dir.WriteFile("tokenizer.json",
                json::serialize(json::object{
                    {"normalizer",
                     {{"type", "BertNormalizer"}, {"lowercase", true}, {"strip_accents", nullptr}}},
                    {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
                    {"added_tokens",
                     {{{"id", 0}, {"content", "[PAD]"}, {"special", true}},
                      {{"id", 1}, {"content", "[UNK]"}, {"special", true}},
                      {{"id", 2}, {"content", "[CLS]"}, {"special", true}},
                      {{"id", 3}, {"content", "[SEP]"}, {"special", true}},
                      {{"id", 4}, {"content", "[MASK]"}, {"special", true}}}},
                    {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", v}}}}));
  dir.WriteFile(
      "modules.json",
      R"([{"idx":0,"name":"0","path":"","type":"sentence_transformers.models.Transformer"},
      {"idx":1,"name":"1","path":"1_Pooling","type":"sentence_transformers.models.Pooling"},
      {"idx":2,"name":"2","path":"2_Normalize","type":"sentence_transformers.models.Normalize"}])");
  dir.WriteFile("1_Pooling/config.json",
                R"({"word_embedding_dimension":32,"pooling_mode_cls_token":false,
      "pooling_mode_mean_tokens":true,"pooling_mode_max_tokens":false})");
  dir.WriteFile("sentence_bert_config.json", R"({"max_seq_length":24,"do_lower_case":false})");

  std::vector<FixtureTensor> ts;
  auto add = [&](std::string name, std::vector<uint64_t> shape) {
    uint64_t n = 1;
    for (uint64_t d : shape) n *= d;
    std::vector<float> values(n);
    for (uint64_t i = 0; i < n; ++i) values[i] = static_cast<float>(i % 7) * 0.01f;
    ts.push_back({std::move(name), std::move(shape), std::move(values), true});
  };
  add("embeddings.word_embeddings.weight", {vocab, hidden});
  add("embeddings.position_embeddings.weight", {positions, hidden});
  add("embeddings.token_type_embeddings.weight", {2, hidden});
  add("embeddings.LayerNorm.weight", {hidden});
  add("embeddings.LayerNorm.bias", {hidden});
  add("embeddings.position_ids", {1, positions});
  const std::string p = "encoder.layer.0.";
  for (const char* lin : {"attention.self.query", "attention.self.key", "attention.self.value",
                          "attention.output.dense"}) {
    add(p + lin + ".weight", {hidden, hidden});
    add(p + lin + ".bias", {hidden});
  }
  add(p + "intermediate.dense.weight", {ff, hidden});
  add(p + "intermediate.dense.bias", {ff});
  add(p + "output.dense.weight", {hidden, ff});
  add(p + "output.dense.bias", {hidden});
  for (const char* ln : {"attention.output.LayerNorm", "output.LayerNorm"}) {
    add(p + ln + ".weight", {hidden});
    add(p + ln + ".bias", {hidden});
  }
  add("pooler.dense.weight", {hidden, hidden});
  add("pooler.dense.bias", {hidden});
  const auto bytes = SafetensorsBytes(ts);
  dir.WriteFile("model.safetensors", std::string(bytes.begin(), bytes.end()));

  const std::string out = dir.Join("bert.gguf");
  auto summary = ConvertModelFolder(dir.Path(), WeightType::Q8_0, out);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->architecture, "bert");
  auto file = OpenOrFail(out);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetUInt("bert.pooling_type"), 1u);
  EXPECT_EQ(file->GetBool("bert.normalize_embeddings"), true);
  EXPECT_EQ(file->GetUInt("bert.max_seq_length"), 24u);
  EXPECT_EQ(file->GetUInt("bert.context_length"), positions);
  EXPECT_EQ(file->GetBool("bert.attention.causal"), false);
  EXPECT_EQ(file->GetString("tokenizer.ggml.model"), "bert");
  for (const char* name :
       {"token_embd.weight", "token_types.weight", "position_embd.weight", "token_embd_norm.bias",
        "blk.0.attn_q.bias", "blk.0.attn_output.weight", "blk.0.attn_output_norm.weight",
        "blk.0.ffn_up.weight", "blk.0.ffn_down.bias", "blk.0.layer_output_norm.bias"}) {
    EXPECT_NE(file->FindTensor(name), nullptr) << name;
  }
  EXPECT_EQ(file->FindTensor("blk.0.attn_q.weight")->type, WeightType::Q8_0);
  EXPECT_EQ(file->FindTensor("position_embd.weight")->type, WeightType::F32);
  EXPECT_EQ(file->tensors().size(), 5u + 16u);

  auto tok = tokenizer::Tokenizer::FromGGUF(*file);
  ASSERT_TRUE(tok) << tok.error().message();
  // Lower-cased, continuation pieces, unknown words, [CLS] ... [SEP].
  EXPECT_EQ((*tok)->Encode("Hello worlds, xyz", true, true),
            (std::vector<int32_t>{2, 5, 6, 7, 8, 1, 3}));
}

}  // namespace
}  // namespace tw::hub

namespace tw::hub {
namespace {

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Convert, ShardedWeightsConvertAsOneFileDoes) {
  DecoderFolder folder;
  const std::string whole = folder.Out("whole.gguf");
  ASSERT_TRUE(ConvertModelFolder(folder.Path(), WeightType::Q8_0, whole));

  auto& ts = folder.tensors();
  const size_t half = ts.size() / 2;
  const std::vector<FixtureTensor> first(ts.begin(), ts.begin() + static_cast<long>(half));
  const std::vector<FixtureTensor> second(ts.begin() + static_cast<long>(half), ts.end());
  json::object map;
  for (const auto& t : first) map[t.name] = "model-00001-of-00002.safetensors";
  for (const auto& t : second) map[t.name] = "model-00002-of-00002.safetensors";
  for (const auto& [name, part] : {std::pair{"model-00001-of-00002.safetensors", &first},
                                   std::pair{"model-00002-of-00002.safetensors", &second}}) {
    const auto bytes = SafetensorsBytes(*part);
    folder.dir().WriteFile(name, std::string(bytes.begin(), bytes.end()));
  }
  ::unlink(folder.Out("model.safetensors").c_str());
  folder.dir().WriteFile(
      "model.safetensors.index.json",
      json::serialize(json::object{{"metadata", json::object{}}, {"weight_map", map}}));
  const std::string sharded = folder.Out("sharded.gguf");
  auto r = ConvertModelFolder(folder.Path(), WeightType::Q8_0, sharded);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(FileText(sharded), FileText(whole));

  // An index that names a shard outside the folder is refused.
  map[ts[0].name] = "../elsewhere.safetensors";
  folder.dir().WriteFile("model.safetensors.index.json",
                         json::serialize(json::object{{"weight_map", map}}));
  r = ConvertModelFolder(folder.Path(), WeightType::Q8_0, sharded);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("is not a file name in the folder"));
}

}  // namespace
}  // namespace tw::hub

namespace tw::hub {
namespace {

// A SentencePiece-style vocabulary as tokenizer.json carries it: BPE with byte fallback, ▁ for
// spaces, merges whose ranks become the pieces' scores.
TEST(Convert, ByteFallbackBpeBecomesTheLlamaTokenizer) {
  DecoderFolder folder;
  json::object vocab = {{"<unk>", 0}, {"<s>", 1}, {"</s>", 2}};
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab[name] = 3 + b;
  }
  const std::vector<std::string> pieces = {
      "\u2581", "h", "e", "l", "o", "\u2581h", "ll", "\u2581he", "\u2581hell", "\u2581hello"};
  for (size_t i = 0; i < pieces.size(); ++i) vocab[pieces[i]] = 259 + i;
  folder.dir().WriteFile(
      "tokenizer.json",
      json::serialize(json::object{
          {"added_tokens",
           {{{"id", 0}, {"content", "<unk>"}, {"special", true}},
            {{"id", 1}, {"content", "<s>"}, {"special", true}},
            {{"id", 2}, {"content", "</s>"}, {"special", true}}}},
          {"normalizer",
           {{"type", "Sequence"},
            {"normalizers",
             {{{"type", "Prepend"}, {"prepend", "\u2581"}},
              {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}}}}},
          {"pre_tokenizer", nullptr},
          {"model",
           {{"type", "BPE"},
            {"byte_fallback", true},
            {"unk_token", "<unk>"},
            {"vocab", vocab},
            {"merges", {"\u2581 h", "l l", "\u2581h e", "\u2581he ll", "\u2581hell o"}}}}}));
  folder.dir().WriteFile(
      "tokenizer_config.json",
      R"({"bos_token":"<s>","eos_token":"</s>","add_bos_token":true,"add_eos_token":false})");
  const std::string out = folder.Out("spm.gguf");
  auto r = ConvertModelFolder(folder.Path(), WeightType::F16, out);
  ASSERT_TRUE(r) << r.error().message();
  auto file = OpenOrFail(out);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetString("tokenizer.ggml.model"), "llama");
  EXPECT_EQ(file->Find("tokenizer.ggml.merges"), nullptr);
  auto tok = tokenizer::Tokenizer::FromGGUF(*file);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ((*tok)->Type(0), tokenizer::TokenType::Unknown);
  EXPECT_EQ((*tok)->Type(3 + 0xC3), tokenizer::TokenType::Byte);
  EXPECT_TRUE((*tok)->AddBos());
  // "hello" merges whole behind the space marker; é has no piece and falls back to its bytes.
  EXPECT_EQ((*tok)->Encode("hello", true, false), (std::vector<int32_t>{1, 268}));
  EXPECT_EQ((*tok)->Encode("h\xC3\xA9", false, false),
            (std::vector<int32_t>{264, 3 + 0xC3, 3 + 0xA9}));
}

}  // namespace
}  // namespace tw::hub

namespace tw::hub {
namespace {

TEST(Convert, CancelledConversionStopsAndLeavesNoFile) {
  DecoderFolder folder;
  const std::string out = folder.Out("cancelled.gguf");
  auto ctx = Context::WithCancel(Context::Background());
  ConvertOptions opts;
  opts.ctx = ctx;
  size_t seen = 0;
  opts.progress = [&](size_t done, size_t) {
    seen = done;
    if (done == 3) ctx->Cancel();
  };
  auto r = ConvertModelFolder(folder.Path(), WeightType::F16, out, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ctx->ErrText());
  EXPECT_EQ(seen, 3u);
  struct stat st {};
  EXPECT_NE(::stat(out.c_str(), &st), 0);
  // Nor a temporary file beside it.
  size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder.Path())) {
    leftovers += e.path().filename().string().starts_with("cancelled.gguf") ? 1 : 0;
  }
  EXPECT_EQ(leftovers, 0u);
}

}  // namespace
}  // namespace tw::hub

namespace tw::hub {
namespace {

TEST(Convert, HostileTokenizerFilesFailCleanly) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const struct {
    std::string file, text, want;
  } cases[] = {
      {"tokenizer.json", "not json", "tokenizer.json: not valid JSON"},
      {"tokenizer.json", deep, "tokenizer.json: not valid JSON"},
      {"tokenizer.json",
       R"({"model":{"type":"BPE","vocab":{"a":99999},"merges":[]},"pre_tokenizer":{"type":"ByteLevel"}})",
       "beyond the model's 272 embedding rows"},
      {"tokenizer.json",
       R"({"model":{"type":"BPE","vocab":{"a":-1},"merges":[]},"pre_tokenizer":{"type":"ByteLevel"}})",
       "is not an integer"},
      {"tokenizer.json",
       R"({"model":{"type":"BPE","vocab":{"a":0,"b":0},"merges":["a b"]},"pre_tokenizer":{"type":"ByteLevel"}})",
       "token id 0 occurs twice"},
      {"tokenizer.json",
       R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[7]},"pre_tokenizer":{"type":"ByteLevel"}})",
       "a merge is neither"},
      {"tokenizer.json", R"({"model":{"type":"Unigram","vocab":[["a",0]]}})",
       "unsupported tokenizer model Unigram"},
      {"tokenizer.json",
       R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a a"]},"pre_tokenizer":{"type":"Whitespace"}})",
       "unsupported tokenizer pre-split"},
      {"tokenizer.json",
       R"({"added_tokens":[{"id":"x","content":"<s>"}],"model":{"type":"BPE","vocab":{"a":0},"merges":["a a"],"byte_fallback":true}})",
       "is not an integer"},
      {"tokenizer_config.json", R"({"add_bos_token":"yes"})", "add_bos_token is not a boolean"},
      {"config.json", R"({"architectures":["LlamaForCausalLM"],"hidden_size":1e300})",
       "hidden_size is not a non-negative integer"},
  };
  for (const auto& c : cases) {
    DecoderFolder folder;
    folder.dir().WriteFile(c.file, c.text);
    auto r = ConvertModelFolder(folder.Path(), WeightType::F16, folder.Out("x.gguf"));
    ASSERT_FALSE(r) << c.file << ": " << c.text;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.file << ": " << c.text;
  }
}

}  // namespace
}  // namespace tw::hub

namespace tw::hub {
namespace {

// Empty tensors are valid; reading one as floats succeeds for a float dtype and is refused for
// another, like a non-empty one.
TEST(Safetensors, EmptyTensorsReadByTheirDtype) {
  const std::string bytes = RawSafetensors(
      R"({"f":{"dtype":"F32","shape":[0,4],"data_offsets":[0,0]},"i":{"dtype":"I32","shape":[0],"data_offsets":[0,0]}})",
      0);
  auto file = SafetensorsFile::Parse(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(file) << file.error().message();
  std::vector<float> none;
  EXPECT_TRUE(ReadAsFloat(*(*file)->Find("f"), none));
  auto refused = ReadAsFloat(*(*file)->Find("i"), none);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("has dtype I32"));
}

}  // namespace
}  // namespace tw::hub
