// Forwarding to a local model server (TW_MODEL_SERVER_PORT) through the running tw-server.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/ascii.h"
#include "internal/base/http_client.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/http_calls.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;

// Runs tw-server in front of a fake model server, so a test can check both the reply the caller
// gets and the requests that were passed on. The fake has to be created before Start, because its
// port goes into the environment of the new process. Its request count then shows which calls were
// forwarded and which were answered by tw-server itself. Tests that care about chunk borders or
// the moment of closing use a raw connection in place of MustDo.
class ProxyTest : public ::testing::Test {
 protected:
  // Takes the port as text so that unusable values can be passed as well. It may be called again
  // in one test.
  void Start(std::string portText, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("TW_MODEL_SERVER_PORT", std::move(portText));
    auto srv = ServerProcess::Start({.env = std::move(env)});
    ASSERT_TRUE(srv) << srv.error().message();
    // On a second call the earlier server object is destroyed here, after the new process has
    // started.
    srv_ = std::move(*srv);
  }
  std::unique_ptr<ServerProcess> srv_;
};

TEST_F(ProxyTest, ForwardsWithoutCallerHeadersAndFiltersTheReply) {
  // The cookie and the two access-control headers are there to be removed or replaced, and
  // X-Upstream to show that other headers pass.
  FakeUpstream model([](testing::ResponseWriter& w, testing::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Add("Set-Cookie", "sid=1; Path=/");
    w.Header().Set("Access-Control-Allow-Origin", "https://model.example");
    w.Header().Set("Access-Control-Allow-Credentials", "true");
    w.Header().Set("X-Upstream", "yes");
    // 203 is a status the proxy would hardly choose itself, so seeing it on the GET shows that the
    // upstream status is passed on.
    w.WriteHeader(r.method == "POST" ? 200 : 203);
    w.Write(R"({"from":"model-server"})");
  });
  Start(std::to_string(model.Port()), {{"TW_API_KEYS", "k1"}});

  // The query holds an escaped plus sign, which would change if the proxy decoded and rebuilt the
  // target. The text/plain type is sent to show that it is not forwarded.
  auto chat = MustDo({.method = "POST",
                      .url = srv_->URL("/v1/chat/completions?user=a%2Bb&x=1"),
                      .headers = {{"Authorization", "Bearer k1"},
                                  {"X-Tarnwick-Org", "acme"},
                                  {"Content-Type", "text/plain"}},
                      .body = R"({"model":"m","messages":[]})"});
  EXPECT_EQ(chat.status, 200);
  EXPECT_EQ(chat.body, R"({"from":"model-server"})");
  EXPECT_EQ(chat.Header("X-Upstream"), "yes");
  EXPECT_EQ(chat.Header("Set-Cookie"), "");
  EXPECT_EQ(chat.Header("Access-Control-Allow-Credentials"), "");
  EXPECT_EQ(chat.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(chat.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS, DELETE");
  // Header() returns a single value and would hide a second origin header, and browsers reject a
  // reply that has two. The list is therefore counted by name, ignoring case.
  int origins = 0;
  for (const auto& [name, value] : chat.headers) {
    origins += ascii::EqualsIgnoreCase(name, "Access-Control-Allow-Origin") ? 1 : 0;
  }
  EXPECT_EQ(origins, 1);

  // Uses the other header that can carry the key, so the check below covers both.
  auto models = MustDo({.url = srv_->URL("/v1/models"), .headers = {{"X-Tarnwick-Key", "k1"}}});
  EXPECT_EQ(models.status, 203);
  EXPECT_EQ(models.body, R"({"from":"model-server"})");

  ASSERT_EQ(model.RequestCount(), 2u);
  const auto sent = model.Requests();
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/chat/completions?user=a%2Bb&x=1");
  EXPECT_EQ(sent[0].body, R"({"model":"m","messages":[]})");
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].target, "/v1/models");
  for (const auto& req : sent) {
    // Holds for both requests, though the chat caller sent text/plain and the models caller sent
    // no type.
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(model.Port()));
    // The first three were sent by the callers above and must not leak to the model server. The
    // others are headers a proxy commonly adds by itself.
    for (std::string name : {"Authorization", "X-Tarnwick-Key", "X-Tarnwick-Org", "X-Forwarded-For",
                             "X-Forwarded-Host", "Forwarded"}) {
      EXPECT_FALSE(req.headers.Has(name)) << name;
    }
  }

  // The middleware runs first: a refused key and OPTIONS never reach the model server.
  auto refused = MustDo({.method = "POST", .url = srv_->URL("/v1/chat/completions"), .body = "{}"});
  EXPECT_EQ(refused.status, 401);
  auto options = MustDo({.method = "OPTIONS", .url = srv_->URL("/v1/models")});
  EXPECT_EQ(options.status, 200);
  // Still the two requests from before, so neither the refused call nor OPTIONS was forwarded.
  EXPECT_EQ(model.RequestCount(), 2u);
}

TEST_F(ProxyTest, WrongMethodAndRoutesThatStayLocal) {
  FakeUpstream model;
  // No keys are configured here, so the requests below need no credentials.
  Start(std::to_string(model.Port()));
  struct Case {
    std::string method, path, allow;
  };
  // A wrong method is refused by tw-server with the one method that the route forwards in Allow.
  for (const Case& c : std::vector<Case>{{"GET", "/v1/chat/completions", "POST"},
                                         {"DELETE", "/v1/chat/completions", "POST"},
                                         {"POST", "/v1/models", "GET"}}) {
    auto reply = MustDo({.method = c.method, .url = srv_->URL(c.path), .body = "{}"});
    EXPECT_EQ(reply.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(reply.Header("Allow"), c.allow);
    EXPECT_EQ(reply.body,
              ErrorBody(405, "Method Not Allowed", "Method not supported", "InvalidMethod"));
  }
  // Deletion, the native list and the run/generate routes keep their local handlers.
  auto deleted = MustDo({.method = "DELETE", .url = srv_->URL("/v1/models/tarnwick-coder")});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"deleted\":true,\"id\":\"tarnwick-coder\",\"object\":\"model\"}\n");
  EXPECT_EQ(MustDo({.url = srv_->URL("/api/models")}).status, 200);
  for (std::string path : {"/v1/run", "/v1/generate"}) {
    // The reply is ignored on purpose: what matters is that the count below stays at zero.
    MustDo({.method = "POST",
            .url = srv_->URL(path),
            .body = R"({"model":"tarnwick-llama3","prompt":"hi"})"});
  }
  EXPECT_EQ(model.RequestCount(), 0u);
}

TEST_F(ProxyTest, StreamedReplyPassesPieceByPiece) {
  const std::vector<std::string> pieces = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n",
                                           "data: [DONE]\n\n"};
  // The 100 ms pause keeps the pieces apart, so a proxy that collected the reply before sending it
  // would merge them.
  FakeUpstream model(FakeUpstream::Stream(200, pieces, 100ms, "text/event-stream"));
  Start(std::to_string(model.Port()));
  auto conn = RawConn::Dial(srv_->Port());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  auto reply = (*conn)->ReadResponse(20s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "text/event-stream");
  EXPECT_TRUE(reply->chunked);
  // Compares chunk borders as well as bytes: three pieces in, the same three chunks out.
  EXPECT_EQ(reply->chunks, pieces);
}

TEST_F(ProxyTest, ReplyCutShortOfItsLengthEndsTheConnection) {
  FakeUpstream model([](testing::ResponseWriter& w, testing::Request&) {
    w.Header().Set("Content-Type", "application/json");
    // Promises 50 bytes, but the handler writes 11 and returns.
    w.Header().Set("Content-Length", "50");
    w.Write("{\"partial\":");
    w.Flush();
  });
  Start(std::to_string(model.Port()));
  auto conn = RawConn::Dial(srv_->Port());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Send("GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Returns once the server closes. On a connection kept open the caller would go on waiting for
  // the 39 missing bytes.
  const std::string raw = (*conn)->ReadUntilClose(10s);
  EXPECT_NE(raw.find("Content-Length: 50\r\n"), std::string::npos) << raw;
  // Nothing may follow the partial body. The status and length have already been sent, so an error
  // reply added here would be read as part of the content.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n{\"partial\":")) << raw;
}

TEST_F(ProxyTest, UnusablePortAnswers503OnBothRoutes) {
  // Not a number, zero, one above the highest port 65535, and a negative number.
  for (std::string text : {"abc", "0", "65536", "-8080"}) {
    Start(text);
    for (std::string path : {"/v1/chat/completions", "/v1/models"}) {
      // The setting is checked before the method: GET on the chat route gives 503 here, not the
      // 405 it gets with a usable port.
      for (std::string method : {"GET", "POST", "DELETE"}) {
        auto reply = MustDo({.method = method, .url = srv_->URL(path)});
        EXPECT_EQ(reply.status, 503) << text << " " << method << " " << path;
        EXPECT_EQ(reply.body,
                  ErrorBody(503, "Service Unavailable",
                            "Configure TW_MODEL_SERVER_PORT with a different local port from "
                            "Engine.",
                            "ConfigurationError"));
        EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
      }
    }
  }
}

TEST_F(ProxyTest, NothingListeningGets502) {
  // The port is valid but has no listener, so the failure comes from connecting, which gives 502
  // instead of the 503 for a bad setting.
  Start(std::to_string(FreePort()));
  auto reply = MustDo({.method = "POST", .url = srv_->URL("/v1/chat/completions"), .body = "{}"});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body,
            ErrorBody(502, "Bad Gateway", "Start the local model server on the configured port.",
                      "ModelServerUnavailable"));
}

}  // namespace
}  // namespace tw::testing
