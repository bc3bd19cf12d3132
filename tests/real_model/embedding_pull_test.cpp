// A real pull of all-MiniLM-L6-v2 through the server's pull route (download cache, conversion at
// pull time), then embeddings from it on both routes by the names clients use.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <string>

#include "apps/server/test_graph.h"
#include "internal/gateway/in_process.h"
#include "internal/gateway/server.h"
#include "tests/real_model/reference.h"

namespace tw::gateway {
namespace {

namespace json = boost::json;

double Cosine(const json::array& got, const std::vector<double>& want) {
  double dot = 0, a = 0, b = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double g = got.at(i).to_number<double>();
    dot += g * want[i];
    a += g * g;
    b += want[i] * want[i];
  }
  return dot / std::sqrt(a * b);
}

TEST(RealHubPull, MiniLMFromTheHubAnswersBothEmbeddingsRoutes) {
  auto graph = server::BuildTestGraph("tw-real-embedding-pull");
  ASSERT_TRUE(graph) << graph.error().message();
  Server& server = *(*graph)->components->gateway;

  auto pull = PostInProcess(server.Routes(), "/v1/pull",
                            R"({"name":"hf.co/sentence-transformers/all-MiniLM-L6-v2"})");
  ASSERT_EQ(pull.Code(), 200) << pull.Body();
  ASSERT_TRUE(pull.Body().ends_with(
      "data: {\"message\":\"model pull complete\",\"status\":\"success\"}\n\n"))
      << pull.Body().substr(pull.Body().size() > 2000 ? pull.Body().size() - 2000 : 0);
  ASSERT_NE((*graph)->components->store->GetModel("all-minilm-l6-v2"), nullptr);

  const auto ref = testing::Reference("minilm_embeddings.json");
  const auto& first = ref.at("sentences").as_array().at(0);
  const std::string text(first.at("text").as_string());
  const auto want = testing::Numbers(first.at("embedding"));
  const auto ids = testing::Ids(first.at("ids"));

  // /v1 with no model, and /openai/v1 with an SDK's default name: the pulled model answers.
  auto v1 = PostInProcess(server.Routes(), "/v1/embeddings",
                          json::serialize(json::object{{"input", text}}));
  auto sdk =
      PostInProcess(server.Routes(), "/openai/v1/embeddings",
                    json::serialize(json::object{{"model", "text-embedding-3-small"},
                                                 {"input", json::array{json::string(text)}}}));
  for (const ResponseRecorder* w : {&v1, &sdk}) {
    ASSERT_EQ(w->Code(), 200) << w->Body();
    const json::value reply = json::parse(w->Body());
    const json::array& vector = reply.at("data").at(0).at("embedding").as_array();
    ASSERT_EQ(vector.size(), want.size());
    EXPECT_GE(Cosine(vector, want), 0.999) << w->Body().substr(0, 200);
    EXPECT_EQ(reply.at("usage").at("prompt_tokens").as_int64(), static_cast<int64_t>(ids.size()));
  }
}

}  // namespace
}  // namespace tw::gateway
