// The gateway's route table, middleware, error writer and probes, driven without sockets.

#include "internal/gateway/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "internal/cache/inference_cache.h"
#include "internal/gateway/errors.h"
#include "internal/gateway/gateway_stack_test_base.h"
#include "internal/gateway/in_process.h"
#include "internal/memory/memory_engine.h"
#include "internal/routing/router.h"
#include "internal/webui/webui.h"

namespace tw::gateway {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WriteAPIErrorTest, CompactLineWithReasonPhrase) {
  struct Case {
    int code;
    std::string message, type, body;
  };
  const std::vector<Case> cases = {
      {401, "unauthorized or invalid API key", "AuthError",
       R"({"code":401,"status":"Unauthorized","message":"unauthorized or invalid API key","type":"AuthError"})"},
      {413, "request body too large", "PayloadTooLarge",
       R"({"code":413,"status":"Request Entity Too Large","message":"request body too large","type":"PayloadTooLarge"})"},
      {499, "client closed", "", R"({"code":499,"status":"","message":"client closed"})"},
      {500, "bad \"quote\" <tag>", "InferenceError",
       R"({"code":500,"status":"Internal Server Error","message":"bad \"quote\" \u003ctag\u003e","type":"InferenceError"})"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    Request r;
    ServeInProcess([&](Request&) -> Response { return writeAPIError(c.code, c.message, c.type); },
                   w, r);
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), c.body + "\n");
  }
}

class GatewayTest : public GatewayStackTest {
 protected:
  void Build(std::vector<std::string> keys, int64_t rps) {
    BuildStack("tw-gateway-test", std::move(keys), rps);
  }

  ResponseRecorder Do(std::string method, std::string path,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string peer = "127.0.0.1:40000") {
    ResponseRecorder w;
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.peer = std::move(peer);
    for (auto& [k, v] : headers) r.headers.insert(k, v);
    ServeInProcess(server_->Routes(), w, r);
    return w;
  }
  std::string Audit() {
    auth_->FlushAudit();
    return readFile(auditPath_);
  }

  // Runs a marker handler (status 299) behind the middleware.
  ResponseRecorder Wrapped(std::string method, std::string path,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string peer = "127.0.0.1:40000") {
    Handler h = server_->withMiddleware([](Request&) -> Response {
      return Reply{299, {}, "handler"};
    });
    ResponseRecorder w;
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.peer = std::move(peer);
    for (auto& [k, v] : headers) r.headers.insert(k, v);
    ServeInProcess(h, w, r);
    return w;
  }
};

void expectCORS(const ResponseRecorder& w) {
  EXPECT_EQ(w.HeaderMap().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.HeaderMap().Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS, DELETE");
  EXPECT_EQ(w.HeaderMap().Get("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, X-Tarnwick-Key, X-Tarnwick-Org");
}

TEST_F(GatewayTest, KeyCheckTakesBearerOrTheTarnwickHeader) {
  Build({"k1", " k2 "}, 1000);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
  };
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer k1"}}, true},
      {{{"Authorization", "bearer k1"}}, false},
      {{{"Authorization", "k1"}}, true},
      {{{"Authorization", "Bearer k2"}}, true},
      {{{"Authorization", "Bearer  k2 "}}, false},
      {{{"X-Tarnwick-Key", "k1"}}, true},
      {{{"Authorization", ""}, {"X-Tarnwick-Key", "k1"}}, true},
      {{{"Authorization", "Bearer "}, {"X-Tarnwick-Key", "k1"}}, true},
      {{{"Authorization", "Bearer wrong"}, {"X-Tarnwick-Key", "k1"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers));
    auto w = Wrapped("GET", "/api/status", c.headers);
    expectCORS(w);
    if (c.passes) {
      EXPECT_EQ(w.Code(), 299);
      EXPECT_EQ(w.Body(), "handler");
    } else {
      EXPECT_EQ(w.Code(), 401);
      EXPECT_EQ(
          w.Body(),
          R"({"code":401,"status":"Unauthorized","message":"unauthorized or invalid API key","type":"AuthError"})"
          "\n");
    }
  }
  const std::string audit = Audit();
  EXPECT_NE(audit.find("] Path: /api/status | Action: UNAUTHORIZED | Client: 127.0.0.1:40000 | "
                       "Org: default | Status: 401\n"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find("| Action: REQUEST_SUCCESS | Client: 127.0.0.1:40000 | Org: default | "
                       "Status: 200\n"),
            std::string::npos);
}

TEST_F(GatewayTest, OptionsIsAnsweredBeforeAnyCheckAndNotAudited) {
  Build({"k1"}, 0);  // every request would be refused by the rate limiter
  auto w = Wrapped("OPTIONS", "/v1/chat/completions");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "");
  expectCORS(w);
  EXPECT_EQ(Audit(), "");
}

TEST_F(GatewayTest, RateLimitComesBeforeTheKeyCheckAndCountsPerPeer) {
  Build({"k1"}, 2);
  const std::vector<std::pair<std::string, std::string>> good = {{"X-Tarnwick-Key", "k1"}};
  EXPECT_EQ(Wrapped("GET", "/api/models", good).Code(), 299);
  EXPECT_EQ(Wrapped("GET", "/api/models", {}).Code(), 401);  // counted too
  auto refused = Wrapped("GET", "/api/models", {{"X-Tarnwick-Key", "bad"}});
  EXPECT_EQ(refused.Code(), 429);
  expectCORS(refused);
  EXPECT_EQ(
      refused.Body(),
      R"({"code":429,"status":"Too Many Requests","message":"rate limit exceeded","type":"RateLimitError"})"
      "\n");
  // Another source port of the same host is another client.
  EXPECT_EQ(Wrapped("GET", "/api/models", good, "127.0.0.1:40001").Code(), 299);
  // Probes are never limited.
  EXPECT_EQ(Do("GET", "/health").Code(), 200);
  const std::string audit = Audit();
  EXPECT_NE(audit.find("Path: /api/models | Action: RATE_LIMIT_EXCEEDED | Client: "
                       "127.0.0.1:40000 | Org: default | Status: 429\n"),
            std::string::npos)
      << audit;
}

TEST_F(GatewayTest, AuditNamesForwardedClientAndOrganisation) {
  Build({}, 100);
  Do("POST", "/v1/embeddings",
     {{"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}, {"X-Tarnwick-Org", "acme"}});
  EXPECT_NE(Audit().find("Path: /v1/embeddings | Action: REQUEST_SUCCESS | Client: 10.1.2.3, "
                         "10.0.0.1 | Org: acme | Status: 200\n"),
            std::string::npos)
      << Audit();
}

TEST_F(GatewayTest, ProbesAndNotFoundBypassTheMiddleware) {
  Build({"k1"}, 0);
  auto health = Do("OPTIONS", "/health");
  EXPECT_EQ(health.Code(), 200);
  EXPECT_EQ(health.HeaderMap().Get("Content-Type"), "application/json");
  EXPECT_FALSE(health.HeaderMap().Has("Access-Control-Allow-Origin"));
  EXPECT_TRUE(std::regex_match(
      health.Body(),
      std::regex(
          R"(\{"engine":"tarnwick-engine","gpus_available":[1-9][0-9]*,"models_resident":0,"status":"ok","uptime_seconds":[0-9]+\}\n)")))
      << health.Body();

  auto version = Do("POST", "/version");
  EXPECT_EQ(version.Code(), 200);
  EXPECT_EQ(version.HeaderMap().Get("Content-Type"), "application/json");
  EXPECT_EQ(
      version.Body(),
      "{\"api_compat\":\"v1\",\"build\":\"production-phase2\",\"version\":\"1.0.0-tarnwick\"}\n");

  auto metrics = Do("GET", "/metrics");
  EXPECT_EQ(metrics.Code(), 200);
  EXPECT_EQ(metrics.HeaderMap().Get("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_FALSE(metrics.Body().empty());

  auto missing = Do("GET", "/nope");
  EXPECT_EQ(missing.Code(), 404);
  EXPECT_EQ(missing.Body(), "404 page not found\n");
  EXPECT_FALSE(missing.HeaderMap().Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(Audit(), "");
}

TEST_F(GatewayTest, ResidentModelsAreCountedByHealth) {
  Build({}, 100);
  types::ModelManifest m;
  m.Name = "tarnwick-coder";
  ASSERT_TRUE(sched_->EnsureModelLoaded(m));
  auto health = Do("GET", "/health");
  EXPECT_NE(health.Body().find("\"models_resident\":1,"), std::string::npos) << health.Body();
}

TEST_F(GatewayTest, EveryApiRouteIsBehindTheMiddleware) {
  Build({"k1"}, 1000);
  for (const char* path : {"/v1/chat/completions", "/v1/embeddings", "/v1/models",
                           "/v1/models/tarnwick-coder", "/v1/pull", "/v1/run", "/v1/generate",
                           "/api/models", "/api/status", "/api/benchmark", "/api/unload"}) {
    auto w = Do("GET", path);
    EXPECT_EQ(w.Code(), 401) << path;
    expectCORS(w);
  }
}

// The console answers without a key, the rate limiter or an audit line, even when every API
// request would be refused; the policy header goes with every file.
TEST_F(GatewayTest, ConsoleFilesBypassTheMiddlewareAndCarryThePolicy) {
  Build({"k1"}, 0);
  struct Case {
    std::string method, path;
    int code;
    std::string asset;  // the expected file, empty for an error reply
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, "index.html"},
      {"GET", "/ui/index.html", 200, "index.html"},
      {"GET", "/ui/app.js", 200, "app.js"},
      {"HEAD", "/ui/style.css", 200, "style.css"},
      {"POST", "/", 405, ""},
      {"DELETE", "/ui/app.js", 405, ""},
      {"GET", "/ui/nope.js", 404, ""},
      {"GET", "/ui/", 404, ""},
      {"GET", "/index.html", 404, ""},
      {"POST", "/v2/anything", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto w = Do(c.method, c.path);
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_FALSE(w.HeaderMap().Has("Access-Control-Allow-Origin"));
    if (c.code == 404) {
      EXPECT_EQ(w.Body(), "404 page not found\n");
      continue;
    }
    if (c.code == 405) {
      EXPECT_EQ(w.HeaderMap().Get("Allow"), "GET, HEAD");
      EXPECT_NE(w.Body().find(R"("type":"InvalidMethod")"), std::string::npos) << w.Body();
      continue;
    }
    const webui::Asset* asset = webui::FindAsset("/ui/" + c.asset);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(w.HeaderMap().Get("Content-Type"), asset->contentType);
    EXPECT_EQ(w.HeaderMap().Get("Content-Security-Policy"), webui::kContentSecurityPolicy);
    EXPECT_EQ(w.HeaderMap().Get("Cache-Control"), "no-cache");
    // A HEAD gets the GET's reply; the connection leaves the body out (the transport tests).
    EXPECT_EQ(w.Body(), asset->body);
  }
  EXPECT_EQ(Audit(), "");
  // The catch-all takes nothing from the routes that were there before it.
  EXPECT_EQ(Do("GET", "/health").Code(), 200);
  EXPECT_EQ(Do("GET", "/api/status").Code(), 429);
}

}  // namespace
}  // namespace tw::gateway
