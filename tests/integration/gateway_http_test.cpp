// The running tw-server over HTTP: probes, middleware, audit file, limits and connections.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "internal/base/http_client.h"
#include "tests/support/http_calls.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;

class GatewayHttpTest : public ServerTest {
 protected:
  std::string Audit() const { return ReadFile(srv_->Home() + "/.tarnwick/audit.log"); }
  // The audit file once the server has stopped cleanly, which writes every pending line.
  std::string AuditAfterStop() {
    EXPECT_EQ(srv_->Stop(10s), 0);
    return Audit();
  }
};

TEST_F(GatewayHttpTest, ProbesAnswerByteForByte) {
  Start({.env = {{"TW_API_KEYS", "secret"}}});
  auto health = MustDo({.url = srv_->URL("/health")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.Header("Content-Type"), "application/json");
  EXPECT_EQ(health.Header("Access-Control-Allow-Origin"), "");
  EXPECT_TRUE(std::regex_match(
      health.body,
      std::regex(
          R"(\{"engine":"tarnwick-engine","gpus_available":[1-9][0-9]*,"models_resident":0,"status":"ok","uptime_seconds":[0-9]+\}\n)")))
      << health.body;
  auto version = MustDo({.method = "POST", .url = srv_->URL("/version")});
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(
      version.body,
      "{\"api_compat\":\"v1\",\"build\":\"production-phase2\",\"version\":\"1.0.0-tarnwick\"}\n");
  auto metrics = MustDo({.url = srv_->URL("/metrics")});
  EXPECT_EQ(metrics.status, 200);
  auto missing = MustDo({.url = srv_->URL("/no/such/route")});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(AuditAfterStop(), "") << "probes and unknown paths are not audited";
}

TEST_F(GatewayHttpTest, KeysCorsOptionsAndAuditFile) {
  Start({.env = {{"TW_API_KEYS", "alpha, beta"}}});
  auto options = MustDo({.method = "OPTIONS", .url = srv_->URL("/v1/chat/completions")});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(options.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS, DELETE");
  EXPECT_EQ(options.Header("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, X-Tarnwick-Key, X-Tarnwick-Org");
  EXPECT_EQ(Audit(), "");

  struct Case {
    http::Headers headers;
    int status;
  };
  // 0: accepted (whatever the handler then answers).
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer alpha"}}, 0},
      {{{"Authorization", "bearer alpha"}}, 401},
      {{{"X-Tarnwick-Key", "beta"}}, 0},
      {{{"X-Tarnwick-Key", "gamma"}}, 401},
      {{}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers));
    auto r = MustDo({.url = srv_->URL("/api/models?x=1"), .headers = c.headers});
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    if (c.status == 401) {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.body,
                "{\"code\":401,\"status\":\"Unauthorized\",\"message\":\"unauthorized or invalid "
                "API key\",\"type\":\"AuthError\"}\n");
    } else {
      EXPECT_NE(r.status, 401);
      EXPECT_NE(r.status, 429);
    }
  }
  const std::string audit = AuditAfterStop();
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})\] Path: /api/models \| Action: (REQUEST_SUCCESS|UNAUTHORIZED) \| Client: 127\.0\.0\.1:\d+ \| Org: default \| Status: (200|401)\n)");
  size_t count = 0;
  for (std::sregex_iterator it(audit.begin(), audit.end(), line), end; it != end; ++it) ++count;
  EXPECT_EQ(count, cases.size()) << audit;
  EXPECT_NE(srv_->Stderr().find("[AUDIT] ["), std::string::npos);
}

TEST_F(GatewayHttpTest, RateLimitFromConfigFileCountsPerConnection) {
  Start({.args = {"-config", "tw.json"}, .files = {{"tw.json", R"({"rate_limit_rps": 2})"}}});
  auto c = RawConn::Dial(srv_->Port());
  ASSERT_TRUE(c);
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: x\r\nX-Tarnwick-Key: any\r\n\r\n";
  ASSERT_TRUE((*c)->Send(req + req + req));
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = (*c)->ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    statuses.push_back(r->status);
    if (r->status == 429) {
      EXPECT_EQ(r->body,
                "{\"code\":429,\"status\":\"Too Many Requests\",\"message\":\"rate limit "
                "exceeded\",\"type\":\"RateLimitError\"}\n");
    }
  }
  EXPECT_NE(statuses[0], 429);
  EXPECT_NE(statuses[1], 429);
  EXPECT_EQ(statuses[2], 429);
  const std::string audit = AuditAfterStop();
  EXPECT_NE(audit.find("| Action: RATE_LIMIT_EXCEEDED | "), std::string::npos) << audit;
}

TEST_F(GatewayHttpTest, OversizedRequestsAreRefusedAndTheServerGoesOn) {
  Start();
  const std::string big(33u << 20, 'x');
  // Through the ordinary client (which asks "Expect: 100-continue" first).
  auto r = MustDo({.method = "POST", .url = srv_->URL("/v1/chat/completions"), .body = big});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body,
            "{\"code\":413,\"status\":\"Request Entity Too Large\",\"message\":\"request body too "
            "large\",\"type\":\"PayloadTooLarge\"}\n");
  // Sending the whole body without waiting.
  auto c = RawConn::Dial(srv_->Port());
  ASSERT_TRUE(c);
  (*c)->Send("POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nContent-Length: " +
             std::to_string(big.size()) + "\r\n\r\n" + big);
  auto raw = (*c)->ReadResponse(10s);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->status, 413);
  // A header block over 1 MiB.
  auto h = RawConn::Dial(srv_->Port());
  ASSERT_TRUE(h);
  (*h)->Send("GET /health HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(1100u << 10, 'f') +
             "\r\n\r\n");
  auto hr = (*h)->ReadResponse(10s);
  ASSERT_TRUE(hr) << hr.error().message();
  EXPECT_EQ(hr->status, 431);
  EXPECT_TRUE((*h)->WaitClosed(5s));
  // Garbage.
  auto g = RawConn::Dial(srv_->Port());
  ASSERT_TRUE(g);
  (*g)->Send("\x01\x02 nonsense\r\n\r\n");
  auto gr = (*g)->ReadResponse();
  ASSERT_TRUE(gr) << gr.error().message();
  EXPECT_EQ(gr->status, 400);

  EXPECT_EQ(MustDo({.url = srv_->URL("/health")}).status, 200);
  EXPECT_EQ(srv_->WaitExit(0ms), std::nullopt) << "the server is still running";
}

// A single header field over the parser's own field limit once aborted the whole process.
TEST_F(GatewayHttpTest, OversizedHeaderFieldsGet431AndTheServerGoesOn) {
  Start();
  const std::string kLong(65534, 'n');
  struct Case {
    std::string name;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"long name", kLong + ": v\r\n"},
      {"long value", "X-Long: " + kLong + "\r\n"},
      {"200000-byte cookie", "Cookie: " + std::string(200000, 'c') + "\r\n"},
  };
  for (const auto& c : cases) {
    for (std::string_view path : {"/health", "/v1/chat/completions"}) {
      SCOPED_TRACE(c.name + " " + std::string(path));
      auto conn = RawConn::Dial(srv_->Port());
      ASSERT_TRUE(conn);
      (*conn)->Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + c.field + "\r\n");
      auto r = (*conn)->ReadResponse(10s);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 431);
      EXPECT_EQ(r->Header("Content-Type"), "application/json");
      EXPECT_EQ(r->body,
                "{\"code\":431,\"status\":\"Request Header Fields Too Large\",\"message\":"
                "\"request header fields too large\",\"type\":\"RequestHeaderFieldsTooLarge\"}\n");
      EXPECT_EQ(MustDo({.url = srv_->URL("/health")}).status, 200);
    }
  }
  EXPECT_EQ(srv_->WaitExit(0ms), std::nullopt) << "the server is still running";
}

TEST_F(GatewayHttpTest, KeepAliveAndConcurrentConnections) {
  Start();
  auto c = RawConn::Dial(srv_->Port());
  ASSERT_TRUE(c);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*c)->Send("GET /version HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = (*c)->ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->HasHeader("Connection"));
  }

  // Connections held open at once, each then served.
  constexpr int kConns = 16;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    auto d = RawConn::Dial(srv_->Port());
    ASSERT_TRUE(d);
    conns.push_back(std::move(*d));
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (auto& conn : conns) {
    threads.emplace_back([&ok, raw = conn.get()] {
      for (int i = 0; i < 5; ++i) {
        if (!raw->Send("GET /version HTTP/1.1\r\nHost: x\r\n\r\n")) return;
        auto r = raw->ReadResponse();
        if (r && r->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kConns * 5);
}

// HEAD on a route that serves GET answers with the GET's status and headers, Content-Length
// included, and sends no body: the next reply on the connection follows the head directly.
TEST_F(GatewayHttpTest, HeadAnswersWithTheHeadersOfGet) {
  Start();
  auto c = RawConn::Dial(srv_->Port());
  ASSERT_TRUE(c);
  auto exchange = [&](const std::string& method, const std::string& path) {
    EXPECT_TRUE((*c)->Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = (*c)->ReadResponse(5s, method == "HEAD");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RawResponse{};
  };
  auto withoutDate = [](const RawResponse& r) {
    auto h = r.headers;
    std::erase_if(h, [](const auto& f) { return f.first == "Date"; });
    return h;
  };
  // Replies that stay the same from one request to the next: the whole head must match.
  for (const std::string path :
       {"/", "/ui/app.js", "/version", "/v1/models", "/api/models", "/openai/v1/models"}) {
    SCOPED_TRACE(path);
    const RawResponse get = exchange("GET", path);
    const RawResponse head = exchange("HEAD", path);
    EXPECT_EQ(head.status, get.status);
    EXPECT_FALSE(get.body.empty());
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(withoutDate(head), withoutDate(get));
  }
  // Replies holding live figures: a declared, non-zero length and no body.
  for (const std::string path : {"/health", "/metrics", "/api/status"}) {
    SCOPED_TRACE(path);
    const RawResponse head = exchange("HEAD", path);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.Header("Content-Length"), "");
    EXPECT_NE(head.Header("Content-Length"), "0");
    EXPECT_EQ(exchange("GET", "/version").status, 200) << "a body followed the head";
  }
}

}  // namespace
}  // namespace tw::testing
