// /v1/embeddings through the running tw-server: the reply shape, the vectors, the usage figures,
// and what the body may hold.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <regex>

#include "internal/base/http_client.h"
#include "tests/support/http_calls.h"
#include "tests/support/server_process.h"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;

// Checks that /v1/embeddings answers with one 384-number vector of unit length that follows from
// the byte length of the input. SetUp starts a server for each test, Do sends a body to the route
// with a 10 s limit, and Vector extracts the numbers so that tests can compare whole vectors. The
// exact reply text is matched separately, by regular expressions or fixed endings.
class EmbeddingsTest : public ServerTest {
 protected:
  void SetUp() override { Start(); }
  http::Response Do(std::string method, std::string body) {
    return MustDo(
        {.method = std::move(method), .url = srv_->URL("/v1/embeddings"), .body = std::move(body)},
        10s);
  }
  // The vector of a successful reply (empty when the reply is not one).
  std::vector<double> Vector(const http::Response& r) {
    std::vector<double> v;
    boost::system::error_code ec;
    auto j = boost::json::parse(r.body, ec);
    if (ec) return v;
    // to_number also converts elements that were parsed as integers, so a plain 0 in the array
    // reads as 0.0.
    for (const auto& x : j.at("data").at(0).at("embedding").as_array())
      v.push_back(x.to_number<double>());
    return v;
  }
};

TEST_F(EmbeddingsTest, ReplyShapeAndUsage) {
  // Ten bytes count as 2 tokens, which fits a quarter of the length rounded down; rounding up
  // would give 3. The unknown model name is echoed, not refused.
  auto r = Do("POST", R"({"input":"0123456789","model":"no-such-model"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_TRUE(std::regex_match(
      r.body,
      std::regex(
          R"(\{"data":\[\{"embedding":\[[0-9.e+-]+(,[0-9.e+-]+){383}\],"index":0,"object":"embedding"\}\],"model":"no-such-model","object":"list","usage":\{"prompt_tokens":2,"total_tokens":2\}\}\n)")))
      << r.body.substr(0, 200);

  const auto v = Vector(r);
  ASSERT_EQ(v.size(), 384u);
  double sum = 0;
  for (double x : v) {
    // The pattern above admits a minus sign, so the sign is checked here.
    EXPECT_GE(x, 0);
    sum += x * x;
  }
  EXPECT_NEAR(sum, 1.0, 1e-9);
}

TEST_F(EmbeddingsTest, VectorDependsOnlyOnTheByteLength) {
  const auto a = Vector(Do("POST", R"({"input":"apple"})"));
  const auto b = Vector(Do("POST", R"({"input":"grape"})"));
  const auto c = Vector(Do("POST", R"({"input":"apples"})"));
  // Guards the comparisons below, since two empty vectors would be equal. The inputs have 5, 5 and
  // 6 bytes.
  ASSERT_EQ(a.size(), 384u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a, Vector(Do("POST", R"({"input":"apple"})")));
}

TEST_F(EmbeddingsTest, WhatTheBodyMayHold) {
  // Any method; only the first JSON value is read.
  auto get = Do("GET", R"({"input":"abcdefgh","model":"m"} and then some text)");
  EXPECT_EQ(get.status, 200);
  EXPECT_TRUE(get.body.ends_with(
      R"("model":"m","object":"list","usage":{"prompt_tokens":2,"total_tokens":2}})"
      "\n"))
      << get.body.substr(0, 200);

  // A missing input is the empty text: a full vector and no tokens.
  auto missing = Do("POST", "{}");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(Vector(missing).size(), 384u);
  EXPECT_TRUE(missing.body.ends_with(
      R"("model":"","object":"list","usage":{"prompt_tokens":0,"total_tokens":0}})"
      "\n"));

  for (const std::string body : {"", R"({"input":["a","b"]})", "{\"input\":"}) {
    SCOPED_TRACE(body);
    auto bad = Do("POST", body);
    EXPECT_EQ(bad.status, 400);
    // The message may be any non-empty JSON string; code, status and type are fixed.
    EXPECT_TRUE(std::regex_match(
        bad.body,
        std::regex(
            R"(\{"code":400,"status":"Bad Request","message":"([^"\\]|\\.)+","type":"InvalidJSON"\}\n)")))
        << bad.body;
  }
}

}  // namespace
}  // namespace tw::testing
