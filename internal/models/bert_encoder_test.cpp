#include "internal/models/bert_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/models/tiny_bert_test_util.h"

namespace tw::models {
namespace {

using testing::BuildTinyBert;
using testing::ReferenceEncode;
using testing::TinyBertConfig;

std::shared_ptr<const BertEncoder> Load(const testing::TinyBert& m) {
  auto enc = BertEncoder::Load(m.file);
  EXPECT_TRUE(enc.has_value()) << (enc ? "" : enc.error().message());
  return enc ? *enc : nullptr;
}

std::vector<std::vector<float>> Encode(const BertEncoder& enc, kernels::ComputePool& pool,
                                       const std::vector<std::vector<int32_t>>& sentences) {
  std::vector<std::span<const int32_t>> views(sentences.begin(), sentences.end());
  std::vector<float> out(sentences.size() * static_cast<size_t>(enc.Dimension()));
  auto st = enc.Encode(pool, views, out.data());
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  std::vector<std::vector<float>> rows;
  for (size_t s = 0; s < sentences.size(); ++s) {
    rows.emplace_back(out.begin() + static_cast<ptrdiff_t>(s * enc.Dimension()),
                      out.begin() + static_cast<ptrdiff_t>((s + 1) * enc.Dimension()));
  }
  return rows;
}

const std::vector<std::vector<int32_t>> kBatch = {
    {2, 17, 40, 3},
    {2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 90, 3},
    {2, 3},
    {2, 60, 61, 62, 63, 64, 3},
};

// The forward pass against the padded, masked double-precision reference: mean and CLS pooling,
// normalised or not, F32 and F16 weights.
TEST(BertEncoder, MatchesMaskedReference) {
  struct Case {
    std::optional<uint32_t> pooling;
    std::optional<bool> normalize;
    gguf::WeightType type;
    double tolerance;
  };
  const Case cases[] = {
      {1u, true, gguf::WeightType::F32, 2e-5},
      {2u, true, gguf::WeightType::F32, 2e-5},
      {1u, false, gguf::WeightType::F32, 2e-5},
      {std::nullopt, std::nullopt, gguf::WeightType::F32, 2e-5},  // defaults: mean, normalised
      {1u, true, gguf::WeightType::F16, 2e-5},  // the reference sees the same halves
  };
  kernels::ComputePool pool(3);
  for (const Case& c : cases) {
    TinyBertConfig params;
    params.pooling = c.pooling;
    params.normalize = c.normalize;
    params.type = c.type;
    const auto m = BuildTinyBert(params);
    const auto enc = Load(m);
    ASSERT_NE(enc, nullptr);
    const auto got = Encode(*enc, pool, kBatch);
    const auto want = ReferenceEncode(m, kBatch);
    for (size_t s = 0; s < kBatch.size(); ++s) {
      double worst = 0, norm = 0;
      for (size_t i = 0; i < got[s].size(); ++i) {
        worst = std::max(worst, std::abs(double(got[s][i]) - want[s][i]));
        norm += double(got[s][i]) * got[s][i];
      }
      EXPECT_LT(worst, c.tolerance) << "sentence " << s << " pooling " << c.pooling.value_or(0);
      if (c.normalize.value_or(true)) {
        EXPECT_NEAR(norm, 1.0, 1e-5);
      }
    }
  }
}

// A sentence gives the same vector alone and in a batch beside longer ones, at any thread count.
TEST(BertEncoder, PaddingMaskKeepsSentencesApart) {
  const auto m = BuildTinyBert({});
  const auto enc = Load(m);
  ASSERT_NE(enc, nullptr);
  kernels::ComputePool one(1);
  kernels::ComputePool four(4);
  const auto batched = Encode(*enc, four, kBatch);
  for (size_t s = 0; s < kBatch.size(); ++s) {
    const auto alone = Encode(*enc, one, {kBatch[s]});
    EXPECT_EQ(alone[0], batched[s]) << "sentence " << s;
  }
  // The short sentences really differ from the long one (the check above can fail).
  EXPECT_NE(batched[0], batched[1]);
}

TEST(BertEncoder, RefusesSentencesOutOfBounds) {
  TinyBertConfig params;
  params.maxSeqLength = 8;
  const auto m = BuildTinyBert(params);
  const auto enc = Load(m);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->config().maxTokens, 8);
  kernels::ComputePool pool(2);
  const std::vector<int32_t> empty, tooLong(9, 5), badId = {2, 96, 3}, negative = {2, -1, 3};
  for (const auto* s : {&empty, &tooLong, &badId, &negative}) {
    const std::span<const int32_t> view(*s);
    std::vector<float> out(static_cast<size_t>(enc->Dimension()), 7.0f);
    EXPECT_FALSE(enc->Encode(pool, {&view, 1}, out.data()).has_value()) << s->size();
  }
}

TEST(BertEncoder, LoadErrors) {
  struct Case {
    std::string name;
    std::function<void(TinyBertConfig&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"architecture", [](TinyBertConfig& s) { s.arch = "llama"; },
       "unsupported architecture llama"},
      {"heads", [](TinyBertConfig& s) { s.intKeys["bert.attention.head_count"] = 5; },
       "invalid model file: embedding_length 64 is not a multiple of head_count 5"},
      {"no layers", [](TinyBertConfig& s) { s.dropKeys.insert("bert.block_count"); },
       "invalid model file: missing bert.block_count"},
      {"huge width", [](TinyBertConfig& s) { s.intKeys["bert.embedding_length"] = 1 << 30; },
       "invalid model file: bert.embedding_length = 1073741824 is not in [1, 16384]"},
      {"causal", [](TinyBertConfig& s) { s.boolKeys["bert.attention.causal"] = true; },
       "unsupported causal attention in an encoder"},
      {"pooling", [](TinyBertConfig& s) { s.pooling = 3u; },
       "unsupported pooling type 3: only mean (1) and CLS (2) pool"},
      {"input limit", [](TinyBertConfig& s) { s.intKeys["bert.max_seq_length"] = 0; },
       "invalid model file: bert.max_seq_length = 0 is not in [1, 32768]"},
      {"missing tensor", [](TinyBertConfig& s) { s.omit.insert("blk.1.ffn_down.bias"); },
       "invalid model file: missing tensor blk.1.ffn_down.bias"},
      {"position table",
       [](TinyBertConfig& s) {
         s.dims["position_embd.weight"] = {64, 20};
       },
       "invalid model file: tensor position_embd.weight has dims {64, 20}, expected {64, 40}"},
      {"token table", [](TinyBertConfig& s) { s.dims["token_embd.weight"] = {64}; },
       "invalid model file: tensor token_embd.weight is not a table of 1 to 4194304 rows of 64"},
  };
  for (const Case& c : cases) {
    TinyBertConfig params;
    c.change(params);
    const auto m = BuildTinyBert(params);
    ASSERT_NE(m.file, nullptr) << c.name;
    auto enc = BertEncoder::Load(m.file);
    ASSERT_FALSE(enc.has_value()) << c.name;
    EXPECT_EQ(enc.error().message(), c.error) << c.name;
  }
}

// The input limit is the file's max_seq_length, bounded by the position table.
TEST(BertEncoder, InputLimit) {
  for (auto [limit, want] :
       {std::pair<std::optional<uint32_t>, int64_t>{std::nullopt, 40}, {16u, 16}, {100u, 40}}) {
    TinyBertConfig params;
    params.maxSeqLength = limit;
    const auto m = BuildTinyBert(params);
    const auto enc = Load(m);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->config().maxTokens, want);
  }
}

}  // namespace
}  // namespace tw::models
