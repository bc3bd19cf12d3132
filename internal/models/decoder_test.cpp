#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "internal/kernels/compute_pool.h"
#include "internal/models/decoder_model.h"
#include "internal/models/tiny_model_test_util.h"

namespace tw::models {
namespace {

using gguf::WeightType;
using testing::BuildTinyModel;
using testing::LoadTiny;
using testing::ReferenceLogits;
using testing::TinyConfig;
using testing::TinyModel;

const std::vector<int32_t> kPrompt = {1, 17, 250, 3, 3, 99, 318, 42, 0, 7, 123, 64};

SequenceBatch Seq(KVCache* cache, std::span<const int32_t> tokens, float* logits = nullptr,
                  bool all = false) {
  SequenceBatch s;
  s.cache = cache;
  s.tokens = tokens;
  s.logits = logits;
  s.allLogits = all;
  return s;
}

// Logits of every prompt position from one Forward of the whole prompt.
std::vector<float> AllLogits(const DecoderModel& model, kernels::ComputePool& pool,
                             const std::vector<int32_t>& tokens, KVCacheType type) {
  KVCache cache = model.NewCache(type);
  std::vector<float> logits(tokens.size() * static_cast<size_t>(model.config().vocab));
  const SequenceBatch seq = Seq(&cache, tokens, logits.data(), true);
  const auto ok = model.Forward(pool, std::span(&seq, 1));
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message());
  return logits;
}

// Largest |a - b| over the largest |b| (at least 1).
double RelativeError(const std::vector<float>& a, const std::vector<float>& b) {
  double diff = 0, scale = 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, std::abs(double(a[i]) - double(b[i])));
    scale = std::max(scale, std::abs(double(b[i])));
  }
  return diff / scale;
}

struct LoadErrorCase {
  std::string name;
  TinyConfig params;
  std::string error;
};

TinyConfig With(std::function<void(TinyConfig&)> change) {
  TinyConfig s;
  change(s);
  return s;
}

TEST(DecoderLoadTest, RejectsBadHyperparametersAndTensors) {
  const std::vector<LoadErrorCase> cases = {
      {"no block count", With([](auto& s) { s.meta["llama.block_count"] = std::nullopt; }),
       "invalid model file: missing llama.block_count"},
      {"zero layers", With([](auto& s) { s.meta["llama.block_count"] = int64_t{0}; }),
       "invalid model file: llama.block_count = 0 is not in [1, 1024]"},
      {"huge embedding", With([](auto& s) { s.meta["llama.embedding_length"] = int64_t{1} << 30; }),
       "invalid model file: llama.embedding_length = 1073741824 is not in [1, 65536]"},
      {"negative heads", With([](auto& s) { s.meta["llama.attention.head_count"] = int64_t{-4}; }),
       "invalid model file: llama.attention.head_count = -4 is not in [1, 1024]"},
      {"heads not a multiple of kv heads",
       With([](auto& s) { s.meta["llama.attention.head_count_kv"] = int64_t{3}; }),
       "invalid model file: attention.head_count 4 is not a multiple of head_count_kv 3"},
      {"embedding not a multiple of heads", With([](auto& s) {
         s.meta["llama.attention.head_count"] = int64_t{6};
         s.meta["llama.attention.head_count_kv"] = int64_t{6};
       }),
       "invalid model file: embedding_length 256 is not a multiple of attention.head_count 6"},
      {"string block count",
       With([](auto& s) { s.meta["llama.block_count"] = std::string("two"); }),
       "invalid model file: llama.block_count is not an integer"},
      {"zero context", With([](auto& s) { s.meta["llama.context_length"] = int64_t{0}; }),
       "invalid model file: llama.context_length = 0 is not in [1, 16777216]"},
      {"negative rms epsilon",
       With([](auto& s) { s.meta["llama.attention.layer_norm_rms_epsilon"] = -1.0; }),
       "invalid model file: llama.attention.layer_norm_rms_epsilon = -1 is not in (0, 1]"},
      {"partial rope", With([](auto& s) { s.meta["llama.rope.dimension_count"] = int64_t{32}; }),
       "unsupported rope.dimension_count 32: only whole heads (64) rotate"},
      {"unknown architecture", With([](auto& s) { s.meta["general.architecture"] = "gpt9"; }),
       "unsupported architecture gpt9"},
      {"vocabulary larger than the embedding",
       With([](auto& s) { s.meta["llama.vocab_size"] = int64_t{321}; }),
       "invalid model file: tensor token_embd.weight has dims {256, 320}, expected {256, 321}"},
      {"missing tensor", With([](auto& s) { s.omit.insert("blk.1.ffn_up.weight"); }),
       "invalid model file: missing tensor blk.1.ffn_up.weight"},
      {"k of the query's width", With([](auto& s) {
         s.dims["blk.0.attn_k.weight"] = {256, 256};
       }),
       "invalid model file: tensor blk.0.attn_k.weight has dims {256, 256}, expected {256, 128}"},
      {"transposed down projection", With([](auto& s) {
         s.dims["blk.0.ffn_down.weight"] = {256, 512};
       }),
       "invalid model file: tensor blk.0.ffn_down.weight has dims {256, 512}, expected {512, "
       "256}"},
      {"three-dimensional matrix", With([](auto& s) {
         s.dims["blk.0.attn_q.weight"] = {256, 256, 1};
       }),
       "invalid model file: tensor blk.0.attn_q.weight has dims {256, 256, 1}, expected {256, "
       "256}"},
      {"quantised norm", With([](auto& s) { s.types["blk.0.attn_norm.weight"] = WeightType::F16; }),
       "invalid model file: tensor blk.0.attn_norm.weight is F16, expected F32"},
      {"unsupported weight type",
       With([](auto& s) { s.types["blk.1.attn_v.weight"] = WeightType::Q2_K; }),
       "unsupported weight type Q2_K in tensor blk.1.attn_v.weight"},
      {"wrong rope factors", With([](auto& s) {
         s.ropeFreqs = true;
         s.dims["rope_freqs.weight"] = {16};
       }),
       "invalid model file: tensor rope_freqs.weight has dims {16}, expected {32}"},
      {"qwen2 without a bias", With([](auto& s) {
         s.arch = "qwen2";
         s.omit.insert("blk.0.attn_k.bias");
       }),
       "invalid model file: missing tensor blk.0.attn_k.bias"},
  };
  for (const LoadErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TinyModel m = BuildTinyModel(c.params);
    ASSERT_NE(m.file, nullptr);
    const auto model = DecoderModel::Load(m.file);
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error().message(), c.error);
  }
}

struct ReferenceCase {
  std::string name;
  TinyConfig params;
  double tolerance;  // largest error over the largest logit
};

// Every weight type, and each architecture's own parts (qwen2's biases and NeoX rotation, RoPE
// factors, a tied output), against the scalar reference run on the same dequantised weights. The
// float types differ from it only by float rounding; the quantised ones also quantise the
// activations (8-bit blocks), hence the wider bound (3e-2, measured 1.5e-2 to 2.7e-2). Against
// the reference that rounds its activations the same way, every type is within 1e-3 (measured
// below 1e-6): a fault in any step of the layer loop shows far above either bound.
TEST(DecoderForwardTest, MatchesTheScalarReference) {
  std::vector<ReferenceCase> cases;
  const std::pair<WeightType, double> types[] = {
      {WeightType::F32, 1e-4},  {WeightType::F16, 1e-4},  {WeightType::BF16, 1e-4},
      {WeightType::Q8_0, 3e-2}, {WeightType::Q4_0, 3e-2}, {WeightType::Q4_1, 3e-2},
      {WeightType::Q5_0, 3e-2}, {WeightType::Q5_1, 3e-2}, {WeightType::Q4_K, 3e-2},
      {WeightType::Q5_K, 3e-2}, {WeightType::Q6_K, 3e-2},
  };
  for (const auto& [type, tolerance] : types) {
    cases.push_back({std::string("llama ") + std::string(gguf::LayoutOf(type).name),
                     With([t = type](auto& s) { s.type = t; }), tolerance});
  }
  cases.push_back({"qwen2", With([](auto& s) { s.arch = "qwen2"; }), 1e-4});
  cases.push_back({"qwen2 Q8_0 tied", With([](auto& s) {
                     s.arch = "qwen2";
                     s.type = WeightType::Q8_0;
                     s.tiedOutput = true;
                   }),
                   3e-2});
  cases.push_back({"llama tied, rope factors, base 500000", With([](auto& s) {
                     s.tiedOutput = true;
                     s.ropeFreqs = true;
                     s.ropeBase = 500000.0;
                   }),
                   1e-4});
  cases.push_back({"llama multi-query", With([](auto& s) { s.kvHeads = 1; }), 1e-4});

  kernels::ComputePool pool(3);
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TinyModel m = BuildTinyModel(c.params);
    const auto model = LoadTiny(m);
    ASSERT_NE(model, nullptr);
    const auto got = AllLogits(*model, pool, kPrompt, KVCacheType::F32);
    const auto want = ReferenceLogits(m, kPrompt);
    const double err = RelativeError(got, want);
    EXPECT_LE(err, c.tolerance);
    EXPECT_LE(RelativeError(got, ReferenceLogits(m, kPrompt, /*quantiseActivations=*/true)), 1e-3);
    // The bound is meaningful: the reference of another architecture's rotation, or without the
    // biases, misses it by far more.
    if (c.tolerance < 1e-3) {
      TinyModel other = m;
      other.params.arch = c.params.arch == "qwen2" ? "llama" : "qwen2";
      if (other.params.arch == "qwen2") {
        for (int64_t l = 0; l < m.params.layers; ++l) {
          const std::string b = "blk." + std::to_string(l) + ".";
          other.f32[b + "attn_q.bias"].assign(size_t(m.params.embedding), 0.0f);
          other.f32[b + "attn_k.bias"].assign(
              size_t(m.params.embedding / m.params.heads * m.params.kvHeads), 0.0f);
          other.f32[b + "attn_v.bias"] = other.f32[b + "attn_k.bias"];
        }
      }
      EXPECT_GT(RelativeError(got, ReferenceLogits(other, kPrompt)), 100 * c.tolerance);
    }
  }
}

// Decoding token by token through the cache, or in uneven slices, gives the bits of the whole
// sequence at once, at both cache types. Slices after as many held tokens are cut into attention
// tasks of their own (three of them on 3 workers).
TEST(DecoderForwardTest, CachedDecodingEqualsRecomputation) {
  const TinyModel m = BuildTinyModel(With([](auto& s) { s.type = WeightType::Q4_K; }));
  const auto model = LoadTiny(m);
  ASSERT_NE(model, nullptr);
  const auto vocab = static_cast<size_t>(model->config().vocab);
  for (const auto& [type, threads] :
       {std::pair{KVCacheType::F32, 2}, std::pair{KVCacheType::F16, 2},
        std::pair{KVCacheType::F16, 3}}) {
    kernels::ComputePool pool(threads);
    const auto whole = AllLogits(*model, pool, kPrompt, type);
    for (const size_t slice : {size_t{1}, size_t{5}}) {
      SCOPED_TRACE(::testing::Message() << "slice " << slice << " threads " << threads);
      KVCache cache = model->NewCache(type, /*pageTokens=*/4);
      std::vector<float> got(kPrompt.size() * vocab);
      for (size_t at = 0; at < kPrompt.size(); at += slice) {
        const size_t n = std::min(slice, kPrompt.size() - at);
        const SequenceBatch seq =
            Seq(&cache, std::span(kPrompt).subspan(at, n), got.data() + at * vocab, true);
        ASSERT_TRUE(model->Forward(pool, std::span(&seq, 1)).has_value());
      }
      EXPECT_EQ(cache.size(), static_cast<int64_t>(kPrompt.size()));
      EXPECT_EQ(std::memcmp(got.data(), whole.data(), got.size() * sizeof(float)), 0);
    }
  }
}

// Sequences at different positions stepped together give each the bits it gets alone.
TEST(DecoderForwardTest, BatchedEqualsSolo) {
  const TinyModel m = BuildTinyModel(With([](auto& s) {
    s.arch = "qwen2";
    s.type = WeightType::Q8_0;
  }));
  const auto model = LoadTiny(m);
  ASSERT_NE(model, nullptr);
  kernels::ComputePool pool(3);
  const auto vocab = static_cast<size_t>(model->config().vocab);
  const std::vector<std::vector<int32_t>> history = {{5, 6, 7}, {300, 2, 2, 2, 9, 10, 11}, {}};
  const std::vector<std::vector<int32_t>> step = {{40}, {41, 42, 43, 44}, {1, 2}};

  // Solo: each sequence's history, then its step, alone.
  std::vector<std::vector<float>> solo;
  for (size_t i = 0; i < history.size(); ++i) {
    KVCache cache = model->NewCache();
    if (!history[i].empty()) {
      const SequenceBatch h = Seq(&cache, history[i], nullptr, false);
      ASSERT_TRUE(model->Forward(pool, std::span(&h, 1)).has_value());
    }
    std::vector<float> logits(step[i].size() * vocab);
    const SequenceBatch s = Seq(&cache, step[i], logits.data(), true);
    ASSERT_TRUE(model->Forward(pool, std::span(&s, 1)).has_value());
    solo.push_back(std::move(logits));
  }

  std::vector<KVCache> caches;
  for (size_t i = 0; i < history.size(); ++i) {
    caches.push_back(model->NewCache());
    if (!history[i].empty()) {
      const SequenceBatch h = Seq(&caches[i], history[i], nullptr, false);
      ASSERT_TRUE(model->Forward(pool, std::span(&h, 1)).has_value());
    }
  }
  std::vector<std::vector<float>> batched(history.size());
  std::vector<SequenceBatch> seqs;
  for (size_t i = 0; i < history.size(); ++i) {
    batched[i].resize(step[i].size() * vocab);
    seqs.push_back(Seq(&caches[i], step[i], batched[i].data(), true));
  }
  ASSERT_TRUE(model->Forward(pool, seqs).has_value());
  for (size_t i = 0; i < history.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(batched[i].data(), solo[i].data(), solo[i].size() * sizeof(float)), 0);
  }
  // The last-token form gives the last row of the same logits.
  KVCache cache = model->NewCache();
  std::vector<float> last(vocab);
  const SequenceBatch s = Seq(&cache, step[2], last.data(), false);
  ASSERT_TRUE(model->Forward(pool, std::span(&s, 1)).has_value());
  EXPECT_EQ(std::memcmp(last.data(), solo[2].data() + vocab, vocab * sizeof(float)), 0);
}

TEST(DecoderForwardTest, RefusesBadStepsWithoutChangingCaches) {
  const TinyModel m = BuildTinyModel(TinyConfig{});
  const auto model = LoadTiny(m);
  ASSERT_NE(model, nullptr);
  kernels::ComputePool pool(1);
  KVCache a = model->NewCache();
  KVCache b = model->NewCache();
  KVCache alien(KVCacheShape{3, 2, 64}, 16);
  const std::vector<int32_t> good = {1, 2};
  const std::vector<int32_t> bad = {1, 320};
  const std::vector<int32_t> none;
  const std::vector<int32_t> tooMany(97, 1);
  struct Case {
    std::vector<SequenceBatch> seqs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{Seq(&a, good), Seq(&b, bad)}, "sequence 1: token id 320 is not in [0, 320)"},
      {{Seq(&a, good), Seq(&a, good)}, "a cache is listed twice in one step"},
      {{Seq(&a, none)}, "sequence 0 has no tokens"},
      {{Seq(nullptr, good)}, "sequence 0 has no cache"},
      {{Seq(&alien, good)}, "sequence 0: the cache was not made for this model"},
      {{Seq(&b, good), Seq(&a, tooMany)},
       "the context is full: 0 tokens held, 97 more asked for, 96 at most"},
      {{Seq(&a, good, nullptr, true)}, "sequence 0 asks for all logits without a buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto ok = model->Forward(pool, c.seqs);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), c.error);
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(b.size(), 0);
  }
}

TEST(DecoderLoadTest, ContextIsCappedAndWeightsCounted) {
  const TinyModel m = BuildTinyModel(With([](auto& s) { s.tiedOutput = true; }));
  const auto capped = DecoderModel::Load(m.file, LoadOptions{.contextCap = 40});
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ((*capped)->config().context, 40);
  EXPECT_EQ((*capped)->NewCache().capacity(), 40);
  const auto whole = DecoderModel::Load(m.file, LoadOptions{.contextCap = 4096});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)->config().context, 96);
  // Every tensor once: the tied output adds nothing.
  uint64_t bytes = 0;
  for (const auto& t : m.file->tensors()) bytes += t.bytes;
  EXPECT_EQ((*whole)->weightBytes(), bytes);
}

}  // namespace
}  // namespace tw::models
