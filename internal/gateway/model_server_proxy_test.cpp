// Forwarding to a local model server, driven in-process against a fake model server.

#include "internal/gateway/model_server_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/in_process.h"
#include "internal/gateway/worker_pool.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/raw_http.h"

namespace tw::gateway {
namespace {

using namespace std::chrono_literals;
using tw::testing::FakeUpstream;

constexpr int64_t kOwnPort = 11434;

// The forwarders' workers.
WorkerPools& pools() {
  static WorkerPools p(2, 4);
  return p;
}
constexpr std::string_view kMisconfigured =
    "{\"code\":503,\"status\":\"Service Unavailable\",\"message\":\"Configure "
    "TW_MODEL_SERVER_PORT with a different local port from Engine.\",\"type\":"
    "\"ConfigurationError\"}\n";

Request makeRequest(std::string method, std::string target, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.body = std::move(body);
  r.peer = "127.0.0.1:40000";
  return r;
}

TEST(ParseModelServerPortTest, SignLeadingZerosRangeAndOwnPort) {
  struct Case {
    std::string text;
    std::optional<uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"8080", 8080},
      {"+8080", 8080},
      {"0080", 80},
      {"1", 1},
      {"65535", 65535},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"65536", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8o", std::nullopt},
      {"0x50", std::nullopt},
      {"11434", std::nullopt},
      {"011434", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseModelServerPort(c.text, kOwnPort), c.port) << "\"" << c.text << "\"";
  }
}

TEST(ModelServerForwarderTest, UnusablePortAnswers503ForEveryMethod) {
  for (std::string text : {"abc", "0", "70000", "11434"}) {
    Handler h = NewModelServerForwarder(text, "POST", kOwnPort, pools());
    for (std::string method : {"POST", "GET", "DELETE"}) {
      ResponseRecorder w;
      Request r = makeRequest(method, "/v1/chat/completions");
      ServeInProcess(h, w, r);
      EXPECT_EQ(w.Code(), 503) << text << " " << method;
      EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "application/json");
      EXPECT_EQ(w.Body(), kMisconfigured);
    }
  }
}

TEST(ModelServerForwarderTest, OtherMethodGets405WithAllow) {
  FakeUpstream up;
  struct Case {
    std::string accepted, sent;
  };
  for (const Case& c : std::vector<Case>{{"POST", "GET"}, {"GET", "POST"}, {"GET", "get"}}) {
    Handler h = NewModelServerForwarder(std::to_string(up.Port()), c.accepted, kOwnPort, pools());
    ResponseRecorder w;
    Request r = makeRequest(c.sent, "/v1/models");
    ServeInProcess(h, w, r);
    EXPECT_EQ(w.Code(), 405);
    EXPECT_EQ(w.HeaderMap().Get("Allow"), c.accepted);
    EXPECT_EQ(w.Body(),
              "{\"code\":405,\"status\":\"Method Not Allowed\",\"message\":\"Method not "
              "supported\",\"type\":\"InvalidMethod\"}\n");
  }
  EXPECT_EQ(up.RequestCount(), 0u);
}

TEST(ModelServerForwarderTest, ForwardsRequestAndFiltersReplyHeaders) {
  FakeUpstream up([](tw::testing::ResponseWriter& w, tw::testing::Request&) {
    tw::testing::Headers& h = w.Header();
    h.Set("Content-Type", "application/json");
    h.Add("Set-Cookie", "a=1");
    h.Add("set-cookie", "b=2");
    h.Set("Access-Control-Allow-Origin", "https://evil.example");
    h.Set("access-control-expose-headers", "X-Secret");
    h.Set("X-Model-Server", "fake");
    h.Add("Vary", "Accept");
    h.Add("Vary", "Origin");
    w.WriteHeader(201);
    w.Write(R"({"id":"x"})");
  });
  // Leading zeros name the same port.
  Handler h = NewModelServerForwarder("00" + std::to_string(up.Port()), "POST", kOwnPort, pools());
  Request r = makeRequest("POST", "/v1/chat/completions?stream=false&x=a%20b", R"({"model":"m"})");
  r.headers.insert("Authorization", "Bearer secret");
  r.headers.insert("X-Tarnwick-Key", "secret");
  r.headers.insert("Cookie", "session=1");
  r.headers.insert("X-Forwarded-For", "10.0.0.1");
  r.headers.insert("Content-Type", "text/plain");
  ResponseRecorder w;
  ServeInProcess(h, w, r);

  ASSERT_EQ(up.RequestCount(), 1u);
  const auto sent = up.Requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions?stream=false&x=a%20b");
  EXPECT_EQ(sent.body, R"({"model":"m"})");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Host"), "127.0.0.1:" + std::to_string(up.Port()));
  for (std::string name :
       {"Authorization", "X-Tarnwick-Key", "Cookie", "X-Forwarded-For", "Forwarded"}) {
    EXPECT_FALSE(sent.headers.Has(name)) << name;
  }

  EXPECT_EQ(w.Code(), 201);
  EXPECT_EQ(w.Body(), R"({"id":"x"})");
  const RecordedHeaders& got = w.HeaderMap();
  EXPECT_FALSE(got.Has("Set-Cookie"));
  EXPECT_FALSE(got.Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(got.Has("Access-Control-Expose-Headers"));
  EXPECT_EQ(got.Get("X-Model-Server"), "fake");
  EXPECT_EQ(got.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.Get("Content-Length"), "10");
  int vary = 0;
  for (const auto& f : got.fields) vary += f.name_string() == "Vary" ? 1 : 0;
  EXPECT_EQ(vary, 2) << "repeated fields pass as they are";
  EXPECT_FALSE(got.Has("Transfer-Encoding"));
  EXPECT_FALSE(got.Has("Connection"));
}

TEST(ModelServerForwarderTest, MethodAndBodyGoOutUnchanged) {
  FakeUpstream up;
  struct Case {
    std::string method, body;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", ""}, {"GET", "{\"q\":1}"}, {"POST", ""}, {"POST", "{\"model\":\"m\"}"}}) {
    Handler h = NewModelServerForwarder(std::to_string(up.Port()), c.method, kOwnPort, pools());
    Request r = makeRequest(c.method, "/v1/models", c.body);
    ResponseRecorder w;
    ServeInProcess(h, w, r);
    EXPECT_EQ(w.Code(), 200);
    const auto sent = up.Requests().back();
    EXPECT_EQ(sent.method, c.method) << c.body;
    EXPECT_EQ(sent.body, c.body);
  }
}

// A HEAD of the forwarded GET route asks the model server for the GET, and the caller gets its
// head with the declared length (the connection leaves the body out).
TEST(ModelServerForwarderTest, HeadOfTheGetRouteAsksForTheGet) {
  FakeUpstream up(FakeUpstream::Reply(200, R"({"data":[]})"));
  Handler h = NewModelServerForwarder(std::to_string(up.Port()), "GET", kOwnPort, pools());
  Request r = makeRequest("HEAD", "/v1/models");
  ResponseRecorder w;
  ServeInProcess(h, w, r);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.HeaderMap().Get("Content-Length"), "11");
  ASSERT_EQ(up.RequestCount(), 1u);
  EXPECT_EQ(up.Requests()[0].method, "GET");
}

TEST(ModelServerForwarderTest, StreamedReplyIsFlushedPieceByPiece) {
  struct Case {
    std::string contentType;
    bool declareLength;
  };
  // An event stream is flushed piece by piece even with a declared length; a body without one
  // too, whatever its type.
  for (const Case& c : std::vector<Case>{{"text/event-stream; charset=utf-8", true},
                                         {"application/x-ndjson", false}}) {
    const std::vector<std::string> pieces = {"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"};
    FakeUpstream up([&](tw::testing::ResponseWriter& w, tw::testing::Request& r) {
      w.Header().Set("Content-Type", c.contentType);
      if (c.declareLength) w.Header().Set("Content-Length", "37");
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && r.ctx->WaitFor(30ms)) return;
        if (!w.Write(pieces[i]) || !w.Flush()) return;
      }
    });
    Handler h = NewModelServerForwarder(std::to_string(up.Port()), "POST", kOwnPort, pools());
    Request r = makeRequest("POST", "/v1/chat/completions", "{}");
    ResponseRecorder w;
    ServeInProcess(h, w, r);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
    EXPECT_GE(w.Flushes(), 3) << c.contentType;
    EXPECT_FALSE(w.HeaderMap().Has("Content-Length")) << "the writer frames a re-chunked reply";
  }
}

TEST(ModelServerForwarderTest, UnreachableTargetGets502) {
  const uint16_t port = tw::testing::FreePort();  // nothing listens there
  Handler h = NewModelServerForwarder(std::to_string(port), "GET", kOwnPort, pools());
  Request r = makeRequest("GET", "/v1/models");
  ResponseRecorder w;
  ServeInProcess(h, w, r);
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(w.Body(),
            "{\"code\":502,\"status\":\"Bad Gateway\",\"message\":\"Start the local model server "
            "on the configured port.\",\"type\":\"ModelServerUnavailable\"}\n");
}

TEST(ModelServerForwarderTest, BodyCutShortOfItsLengthIsNotPassedOnAsWhole) {
  FakeUpstream up([](tw::testing::ResponseWriter& w, tw::testing::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Content-Length", "100");
    w.Write("0123456789");
    w.Flush();  // the fake server closes the connection 90 bytes short
  });
  Handler h = NewModelServerForwarder(std::to_string(up.Port()), "GET", kOwnPort, pools());
  Request r = makeRequest("GET", "/v1/models");
  ResponseRecorder w;
  ServeInProcess(h, w, r);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "0123456789");
  // The head went out with the declared length, so the writer ends the connection short of it.
  EXPECT_EQ(w.HeaderMap().Get("Content-Length"), "100");
  EXPECT_GE(w.Flushes(), 1);
}

TEST(ModelServerForwarderTest, CallerThatHangsUpEndsTheExchange) {
  // Five pieces a second apart; the caller is gone once the first has reached it, which the
  // forwarder learns when it writes the second, while the upstream still has three to send.
  FakeUpstream up(FakeUpstream::Stream(200, {"a", "b", "c", "d", "e"}, 1s, "text/plain"));
  Handler h = NewModelServerForwarder(std::to_string(up.Port()), "GET", kOwnPort, pools());
  Request r = makeRequest("GET", "/v1/models");
  r.ctx = Context::WithCancel(Context::Background());
  ResponseRecorder w;
  w.FailAfter(1);
  const auto start = std::chrono::steady_clock::now();
  ServeInProcess(h, w, r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(w.Body().starts_with("a")) << w.Body();
  EXPECT_LT(w.Body().size(), 5u);
}

}  // namespace
}  // namespace tw::gateway
