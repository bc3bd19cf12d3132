// all-MiniLM-L6-v2, downloaded from the hub into the download cache and converted there, checked
// against the figures tests/testdata/reference holds (computed with sentence-transformers): token
// ids, sentence vectors at F32 and F16, and a retrieval set where every query's own passage must
// rank first.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <map>

#include "internal/gguf/gguf.h"
#include "internal/inference/embedding_runtime.h"
#include "internal/kernels/compute_pool.h"
#include "tests/real_model/model_cache.h"
#include "tests/real_model/reference.h"

namespace tw {
namespace {

namespace json = boost::json;
using gguf::WeightType;
using testing::Ids;
using testing::Numbers;
using testing::Reference;

constexpr std::string_view kRepo = "sentence-transformers/all-MiniLM-L6-v2";

double Cosine(std::span<const float> a, std::span<const double> b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += double(a[i]) * a[i];
    nb += b[i] * b[i];
  }
  return dot / std::sqrt(na * nb);
}

class MiniLM : public ::testing::Test {
 protected:
  static std::string Revision() {
    return std::string(Reference("manifest.json").at("embeddings").at("revision").as_string());
  }

  // The model converted at `type`, once per commit and type, kept in the cache.
  static inference::EmbeddingModelPtr Model(WeightType type) {
    static std::map<WeightType, inference::EmbeddingModelPtr> models;
    if (auto it = models.find(type); it != models.end()) return it->second;
    auto path = testing::ConvertedModel(kRepo, Revision(), type);
    if (!path) {
      ADD_FAILURE() << path.error().message();
      return nullptr;
    }
    auto model = inference::LoadEmbeddingModel("all-minilm-l6-v2", {*path, {}});
    if (!model) {
      ADD_FAILURE() << model.error().message();
      return nullptr;
    }
    models[type] = *model;
    return *model;
  }

  static kernels::ComputePool& Pool() {
    static kernels::ComputePool pool(kernels::DefaultComputeThreads());
    return pool;
  }

  static std::vector<std::vector<float>> Embed(const inference::EmbeddingModel& m,
                                               const std::vector<std::string>& texts) {
    inference::EmbeddingRuntime rt("", "", nullptr, Pool());
    auto out = rt.Embed(m, texts, nullptr);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? out->vectors : std::vector<std::vector<float>>{};
  }
};

TEST_F(MiniLM, ConvertedFileCarriesTheSentenceTransformersSettings) {
  auto m = Model(WeightType::F32);
  ASSERT_NE(m, nullptr);
  const models::BertConfig& c = m->encoder->config();
  EXPECT_EQ(c.embedding, 384);
  EXPECT_EQ(c.layers, 6);
  EXPECT_EQ(c.pooling, models::Pooling::Mean);
  EXPECT_TRUE(c.normalize);
  EXPECT_EQ(c.maxTokens, Reference("minilm_tokens.json").at("max_seq_length").to_number<int64_t>());
}

TEST_F(MiniLM, TokenIdsEqualTheReference) {
  auto m = Model(WeightType::F32);
  ASSERT_NE(m, nullptr);
  const json::object ref = Reference("minilm_tokens.json");
  const auto limit = static_cast<size_t>(m->encoder->config().maxTokens);
  size_t cases = 0;
  for (const auto& c : ref.at("cases").as_array()) {
    const std::string text(c.at("text").as_string());
    EXPECT_EQ(m->tokenizer->EncodeTruncated(text, limit), Ids(c.at("ids"))) << text;
    ++cases;
  }
  EXPECT_GE(cases, 40u);
}

// F32 within 1e-4 of the reference in every element; F16 at cosine 0.9999 or more; the whole set
// encoded as one request (batched by length) gives what each sentence gives alone.
TEST_F(MiniLM, SentenceVectorsMatchTheReference) {
  const json::object ref = Reference("minilm_embeddings.json");
  std::vector<std::string> texts;
  std::vector<std::vector<double>> want;
  for (const auto& s : ref.at("sentences").as_array()) {
    texts.emplace_back(s.at("text").as_string());
    want.push_back(Numbers(s.at("embedding")));
  }
  ASSERT_EQ(texts.size(), 20u);
  for (WeightType type : {WeightType::F32, WeightType::F16}) {
    auto m = Model(type);
    ASSERT_NE(m, nullptr);
    const auto got = Embed(*m, texts);
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ(got[i].size(), want[i].size());
      if (type == WeightType::F32) {
        double worst = 0;
        for (size_t j = 0; j < got[i].size(); ++j) {
          worst = std::max(worst, std::abs(got[i][j] - want[i][j]));
        }
        EXPECT_LE(worst, 1e-4) << texts[i];
      } else {
        EXPECT_GE(Cosine(got[i], want[i]), 0.9999) << texts[i];
      }
      const auto alone = Embed(*m, {texts[i]});
      EXPECT_EQ(alone[0], got[i]) << texts[i];
    }
  }
}

TEST_F(MiniLM, EveryQueryRanksItsPassageFirst) {
  const json::object ref = Reference("retrieval.json");
  std::vector<std::string> queries, passages;
  for (const auto& q : ref.at("queries").as_array()) queries.emplace_back(q.as_string());
  for (const auto& p : ref.at("passages").as_array()) passages.emplace_back(p.as_string());
  const auto expected = Ids(ref.at("expected"));
  auto m = Model(WeightType::F16);
  ASSERT_NE(m, nullptr);
  const auto q = Embed(*m, queries);
  const auto p = Embed(*m, passages);
  ASSERT_EQ(q.size(), expected.size());
  for (size_t i = 0; i < q.size(); ++i) {
    int32_t best = -1;
    double bestScore = -2;
    for (size_t j = 0; j < p.size(); ++j) {
      double dot = 0;
      for (size_t k = 0; k < q[i].size(); ++k) dot += double(q[i][k]) * p[j][k];
      if (dot > bestScore) {
        bestScore = dot;
        best = static_cast<int32_t>(j);
      }
    }
    EXPECT_EQ(best, expected[i]) << queries[i];
  }
}

}  // namespace
}  // namespace tw
