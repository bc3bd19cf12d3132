// The request vocabulary, the error table and the route table, without sockets.

#include "internal/gateway/http.h"

#include <gtest/gtest.h>

#include "internal/gateway/errors.h"
#include "internal/gateway/in_process.h"
#include "internal/gateway/router.h"

namespace tw::gateway {
namespace {

TEST(QueryTest, FirstDecodedValue) {
  struct Case {
    std::string query, key, want;
  };
  const std::vector<Case> cases = {
      {"model=tarnwick-coder", "model", "tarnwick-coder"},
      {"a=1&model=x&model=y", "model", "x"},
      {"model=a%20b+c", "model", "a b c"},
      {"m%6Fdel=enc", "model", "enc"},
      {"model", "model", ""},
      {"model=", "model", ""},
      {"other=1", "model", ""},
      {"model=%zz&model=ok", "model", "ok"},
      {"", "model", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryValue(c.query, c.key), c.want) << c.query;
  }
  Request r;
  r.query = "model=tarnwick-llama3";
  EXPECT_EQ(r.Query("model"), "tarnwick-llama3");
}

TEST(PercentDecodeTest, RejectsMalformedEscapes) {
  std::string out;
  EXPECT_TRUE(PercentDecode("/v1/models/a%2Fb", out, false));
  EXPECT_EQ(out, "/v1/models/a/b");
  EXPECT_TRUE(PercentDecode("a+b", out, false));
  EXPECT_EQ(out, "a+b");
  EXPECT_TRUE(PercentDecode("a+b%20c+", out, true));
  EXPECT_EQ(out, "a b c ");
  EXPECT_TRUE(PercentDecode("%41%42plain%43", out, false));
  EXPECT_EQ(out, "ABplainC");
  for (std::string_view bad : {"%", "%4", "%g0", "abc%"}) {
    EXPECT_FALSE(PercentDecode(bad, out, false)) << bad;
  }
}

TEST(CleanPathTest, DotSegmentsAndRepeatedSlashesNeverSurvive) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/v1/models/../../etc/passwd", "/etc/passwd"},
      {"/v1/models/./x", "/v1/models/x"},
      {"//v1//models/x", "/v1/models/x"},
      {"/v1/models/x y/../a b", "/v1/models/a b"},
      {"/..", "/"},
      {"/v1/models/", "/v1/models/"},
      {"/", "/"},
      {"", "/"},
      {"/v1/chat/completions", "/v1/chat/completions"},
      {"/v1/models/x.y/..z/.a", "/v1/models/x.y/..z/.a"},
      {"/v1/models/x/.", "/v1/models/x"},
      {"/v1/models/x/..", "/v1/models"},
      {"/v1/models//", "/v1/models/"},
      {"v1/models", "/v1/models"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.want) << c.path;
    // The shortcut for paths that are already clean agrees with the full cleaning.
    EXPECT_EQ(IsCleanPath(c.path), c.path == c.want) << c.path;
  }
}

TEST(ReasonPhraseTest, RegisteredPhrasesAndUnknownCodes) {
  EXPECT_EQ(ReasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(ReasonPhrase(429), "Too Many Requests");
  EXPECT_EQ(ReasonPhrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(ReasonPhrase(503), "Service Unavailable");
  EXPECT_EQ(ReasonPhrase(499), "");
  EXPECT_EQ(ReasonPhrase(299), "");
}

TEST(ErrorTableTest, EveryKindHasItsStatusAndType) {
  struct Case {
    ApiError e;
    unsigned status;
    std::string_view type;
  };
  const std::vector<Case> cases = {
      {ApiError::kAuth, 401, "AuthError"},
      {ApiError::kRateLimit, 429, "RateLimitError"},
      {ApiError::kInvalidMethod, 405, "InvalidMethod"},
      {ApiError::kInvalidPayload, 400, "InvalidPayload"},
      {ApiError::kInvalidJSON, 400, "InvalidJSON"},
      {ApiError::kInference, 500, "InferenceError"},
      {ApiError::kModelNotFound, 404, "ModelNotFound"},
      {ApiError::kBenchmark, 500, "BenchmarkError"},
      {ApiError::kUnload, 400, "UnloadError"},
      {ApiError::kConfiguration, 503, "ConfigurationError"},
      {ApiError::kModelServerUnavailable, 502, "ModelServerUnavailable"},
      {ApiError::kPayloadTooLarge, 413, "PayloadTooLarge"},
      {ApiError::kHeadersTooLarge, 431, "RequestHeaderFieldsTooLarge"},
  };
  for (const auto& c : cases) {
    const Reply r = writeAPIError(c.e, "m");
    EXPECT_EQ(r.status, c.status) << c.type;
    EXPECT_EQ(r.body, "{\"code\":" + std::to_string(c.status) + ",\"status\":\"" +
                          std::string(ReasonPhrase(c.status)) + "\",\"message\":\"m\",\"type\":\"" +
                          std::string(c.type) + "\"}\n");
  }
}

TEST(RouterTest, ExactPrefixLongestWinsAndNotFound) {
  Router router;
  std::string hit;
  auto mark = [&hit](std::string name) {
    return [&hit, name](Request&) -> Response {
      hit = name;
      return TextReply(200, name);
    };
  };
  router.Handle("/v1/models", mark("list"));
  router.Handle("/v1/models/", mark("delete"));
  router.Handle("/v1/", mark("v1"));
  router.Handle("/health", mark("health"));
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/v1/models", "list"},    {"/v1/models/tarnwick-coder", "delete"},
      {"/v1/models/", "delete"}, {"/v1/other", "v1"},
      {"/health", "health"},     {"/health/", ""},
      {"/healthz", ""},          {"/", ""},
  };
  for (const auto& c : cases) {
    hit.clear();
    ResponseRecorder w;
    Request r;
    r.path = c.path;
    ServeInProcess(router, w, r);
    EXPECT_EQ(hit, c.want) << c.path;
    if (c.want.empty()) {
      EXPECT_EQ(w.Code(), 404);
      EXPECT_EQ(w.Body(), "404 page not found\n");
      EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(w.HeaderMap().Has("Access-Control-Allow-Origin"));
    }
  }
}

}  // namespace
}  // namespace tw::gateway
