// Both embeddings routes with tiny random BERT files installed in the catalogue's folder: which
// model answers, the vectors and token counts it gives, the refusals, and the placeholder when
// no embedding model is installed.

#include <gtest/gtest.h>

#include <bit>
#include <boost/json.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/gateway/gateway_stack_test_base.h"
#include "internal/gateway/in_process.h"
#include "internal/inference/embedding_runtime.h"
#include "internal/models/tiny_bert_test_util.h"

namespace tw::gateway {
namespace {

namespace json = boost::json;

const std::vector<std::string> kWords = {"hello", "world", "cat", "dog", "the", "##s",
                                         ",",     "!",     ".",   "a",   "big"};

class EmbeddingRoutesTest : public GatewayStackTest {
 protected:
  void SetUp() override { BuildStack("tw-embedding-routes-test"); }

  // Writes a tiny BERT file as <models>/<name>.gguf.
  void Install(const std::string& name, uint32_t seed, std::optional<uint32_t> limit = {}) {
    models::testing::TinyBertConfig params;
    params.words = kWords;
    params.seed = seed;
    params.maxSeqLength = limit;
    const auto m = models::testing::BuildTinyBert(params);
    std::ofstream out(std::filesystem::path(cfg_->ModelDir) / (name + ".gguf"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(m.bytes.data()),
              static_cast<std::streamsize>(m.bytes.size()));
  }

  ResponseRecorder Post(std::string path, std::string body) {
    Request r;
    r.method = "POST";
    r.target = path;
    r.path = std::move(path);
    r.peer = "127.0.0.1:40000";
    r.body = std::move(body);
    r.ctx = Context::WithCancel(Context::Background());
    ResponseRecorder w;
    ServeInProcess(server_->Routes(), w, r);
    return w;
  }

  // The vector the model file `name` gives `text`, straight from the encoder.
  std::vector<float> Direct(const std::string& name, const std::string& text) {
    const std::string path = cfg_->ModelDir + "/" + name + ".gguf";
    auto model = inference::LoadEmbeddingModel(name, {path, {}});
    EXPECT_TRUE(model) << (model ? "" : model.error().message());
    if (!model) return {};
    kernels::ComputePool pool(1);
    inference::EmbeddingRuntime rt(cfg_->ModelDir, "", nullptr, pool);
    auto out = rt.Embed(**model, std::vector<std::string>{text}, nullptr);
    EXPECT_TRUE(out);
    return out ? out->vectors.front() : std::vector<float>{};
  }

  static std::vector<std::vector<float>> Vectors(const std::string& body) {
    std::vector<std::vector<float>> out;
    const json::value reply = json::parse(body);
    for (const auto& item : reply.at("data").as_array()) {
      std::vector<float>& v = out.emplace_back();
      for (const auto& x : item.at("embedding").as_array()) {
        v.push_back(static_cast<float>(x.to_number<double>()));
      }
    }
    return out;
  }
};

TEST_F(EmbeddingRoutesTest, ModelChoiceOnBothRoutes) {
  Install("all-minilm-l6-v2", 1);  // the default `embedding_model`
  Install("other-embedder", 2);
  const std::string text = "Hello, the big cats!";
  const auto byDefault = Direct("all-minilm-l6-v2", text);
  const auto byOther = Direct("other-embedder", text);
  ASSERT_EQ(byDefault.size(), 64u);
  ASSERT_NE(byDefault, byOther);

  struct Case {
    std::string model;
    const std::vector<float>* want;
  };
  const Case cases[] = {
      {"", &byDefault},
      {"auto", &byDefault},
      {"text-embedding-3-small", &byDefault},
      {"text-embedding-ada-002", &byDefault},
      {"other-embedder", &byOther},
      {"all-minilm-l6-v2", &byDefault},
  };
  for (const std::string path : {"/v1/embeddings", "/openai/v1/embeddings"}) {
    for (const Case& c : cases) {
      auto w = Post(path, R"({"input":")" + text + R"(","model":")" + c.model + R"("})");
      ASSERT_EQ(w.Code(), 200) << path << " " << c.model << ": " << w.Body();
      const auto got = Vectors(w.Body());
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], *c.want) << path << " " << c.model;
      const json::value reply = json::parse(w.Body());
      EXPECT_EQ(reply.at("model").as_string(), c.model) << path;
      // [CLS] hello , the big cat ##s ! [SEP]
      EXPECT_EQ(reply.at("usage").at("prompt_tokens").as_int64(), 9) << path;
      EXPECT_EQ(reply.at("usage").at("total_tokens").as_int64(), 9) << path;
    }
    // A catalogued chat model is refused.
    auto refused = Post(path, R"({"input":"hello","model":"tarnwick-llama3"})");
    EXPECT_EQ(refused.Code(), 400) << path;
    EXPECT_NE(refused.Body().find("model tarnwick-llama3 does not produce embeddings"),
              std::string::npos)
        << refused.Body();
  }
  // /v1 keeps its error shape.
  EXPECT_EQ(Post("/v1/embeddings", R"({"input":"hello","model":"tarnwick-llama3"})").Body(),
            "{\"code\":400,\"status\":\"Bad Request\",\"message\":\"model tarnwick-llama3 does not "
            "produce embeddings\",\"type\":\"InvalidRequest\"}\n");
}

TEST_F(EmbeddingRoutesTest, ListsKeepOrderAndDimensionsShorten) {
  Install("all-minilm-l6-v2", 1);
  const std::vector<std::string> texts = {"the big dog , the big cat , the world !", "cat",
                                          "hello world"};
  auto w = Post("/openai/v1/embeddings",
                R"({"input":["the big dog , the big cat , the world !","cat","hello world"]})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto got = Vectors(w.Body());
  ASSERT_EQ(got.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(got[i], Direct("all-minilm-l6-v2", texts[i])) << i;
  }
  EXPECT_EQ(json::parse(w.Body()).at("usage").at("prompt_tokens").as_int64(), 13 + 3 + 4);

  // dimensions: the first n numbers scaled back to unit length.
  auto shortened = Post("/openai/v1/embeddings", R"({"input":"cat","dimensions":8})");
  ASSERT_EQ(shortened.Code(), 200) << shortened.Body();
  const auto s = Vectors(shortened.Body())[0];
  ASSERT_EQ(s.size(), 8u);
  double sumSquares = 0, full = 0;
  for (size_t i = 0; i < 8; ++i) {
    sumSquares += double(s[i]) * s[i];
    full += double(got[1][i]) * got[1][i];
  }
  EXPECT_NEAR(sumSquares, 1.0, 1e-6);
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(s[i], got[1][i] / std::sqrt(full), 1e-6);

  // base64 carries the same floats.
  auto b64 = Post("/openai/v1/embeddings", R"({"input":"cat","encoding_format":"base64"})");
  ASSERT_EQ(b64.Code(), 200);
  const std::string encoded(json::parse(b64.Body()).at("data").at(0).at("embedding").as_string());
  EXPECT_EQ(encoded.size(), (64 * 4 + 2) / 3 * 4);

  struct Refusal {
    std::string body;
    std::string message;
  };
  const Refusal refusals[] = {
      {R"({"input":"","model":"text-embedding-3-small"})", "'$.input' is invalid."},
      {R"({"input":["cat",""]})", "'$.input' is invalid."},
      {R"({"input":"cat","dimensions":65})",
       "Invalid 'dimensions': 65 is more than the 64 this model produces."},
  };
  for (const Refusal& r : refusals) {
    auto e = Post("/openai/v1/embeddings", r.body);
    EXPECT_EQ(e.Code(), 400) << r.body;
    EXPECT_NE(e.Body().find(r.message), std::string::npos) << e.Body();
    EXPECT_NE(e.Body().find("invalid_request_error"), std::string::npos) << e.Body();
  }
}

// An input longer than the model's limit is cut as sentence-transformers cuts it: the vector is
// the one of the first tokens, [SEP] kept last.
TEST_F(EmbeddingRoutesTest, LongInputsAreTruncated) {
  Install("all-minilm-l6-v2", 1, 6);
  auto longer = Post("/v1/embeddings", R"({"input":"hello world cat dog the big"})");
  auto cut = Post("/v1/embeddings", R"({"input":"hello world cat dog"})");
  ASSERT_EQ(longer.Code(), 200) << longer.Body();
  EXPECT_EQ(Vectors(longer.Body()), Vectors(cut.Body()));
  EXPECT_EQ(json::parse(longer.Body()).at("usage").at("prompt_tokens").as_int64(), 6);
}

// Without an embedding model the placeholder answers; one installed later is picked up, and one
// removed leaves the placeholder again.
TEST_F(EmbeddingRoutesTest, PlaceholderUntilAModelIsInstalled) {
  const std::string chat = R"({"input":"cat","model":"tarnwick-llama3"})";
  auto before = Post("/v1/embeddings", chat);
  ASSERT_EQ(before.Code(), 200);
  EXPECT_EQ(Vectors(before.Body())[0].size(), 384u);
  EXPECT_NE(before.Body().find(R"("prompt_tokens":0)"), std::string::npos);
  // A file that is not bert is no embedding model.
  {
    std::ofstream junk(std::filesystem::path(cfg_->ModelDir) / "notes.gguf");
    junk << "GGUF but not really";
  }
  EXPECT_EQ(Post("/v1/embeddings", chat).Body(), before.Body());

  Install("all-minilm-l6-v2", 1);
  EXPECT_EQ(Post("/v1/embeddings", chat).Code(), 400);
  auto after = Post("/v1/embeddings", R"({"input":"cat"})");
  ASSERT_EQ(after.Code(), 200);
  EXPECT_EQ(Vectors(after.Body())[0], Direct("all-minilm-l6-v2", "cat"));

  std::filesystem::remove(std::filesystem::path(cfg_->ModelDir) / "all-minilm-l6-v2.gguf");
  EXPECT_EQ(Post("/v1/embeddings", chat).Body(), before.Body());
  auto removed = Post("/openai/v1/embeddings", R"({"input":"cat"})");
  ASSERT_EQ(removed.Code(), 200);
  EXPECT_EQ(Vectors(removed.Body())[0].size(), 384u);
}

// Calls at the same time share batches; each still gets its own inputs' vectors, in its order.
TEST_F(EmbeddingRoutesTest, ConcurrentCallsShareBatchesAndKeepTheirVectors) {
  Install("all-minilm-l6-v2", 1);
  Install("other-embedder", 2);
  kernels::ComputePool pool(2);
  inference::EmbeddingRuntime rt(cfg_->ModelDir, "", nullptr, pool);
  auto a = rt.Acquire("all-minilm-l6-v2");
  auto b = rt.Acquire("other-embedder");
  ASSERT_TRUE(a && b);
  const std::vector<std::vector<std::string>> requests = {{"cat"},
                                                          {"hello world", "dog"},
                                                          {"the big cats !"},
                                                          {"a", "big", "world , hello"},
                                                          {"dog dog dog dog dog"},
                                                          {"hello"},
                                                          {"the world"},
                                                          {"cats , dogs"}};
  std::vector<std::vector<std::vector<float>>> alone, together(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    auto r = rt.Embed(i % 3 == 0 ? **b : **a, requests[i], nullptr);
    ASSERT_TRUE(r);
    alone.push_back(r->vectors);
  }
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&, i] {
        auto r = rt.Embed(i % 3 == 0 ? **b : **a, requests[i], nullptr);
        if (r) together[i] = r->vectors;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(together, alone) << "round " << round;
  }
}

}  // namespace
}  // namespace tw::gateway
