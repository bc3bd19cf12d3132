// The HTTP layer on real sockets: framing, keep-alive, limits, deadlines and hang-up detection.

#include "internal/gateway/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/raw_http.h"

namespace tw::gateway {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using Clock = std::chrono::steady_clock;

class HttpServerTest : public ::testing::Test {
 protected:
  void Serve(Handler handler, ServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(std::move(handler), options);
    auto st = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(st) << st.error().message();
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->Close();
    serving_.join();
    EXPECT_FALSE(served_);
    EXPECT_EQ(served_.error().message(), "http: Server closed");
  }
  std::unique_ptr<RawConn> Dial() {
    auto c = RawConn::Dial(server_->Port());
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  Status served_;
};

// Echoes method, path, query parameter "q" and body.
void echo(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain");
  w.Write(r.method + " " + r.path + " q=" + r.Query("q") + " body=" + r.body +
          " key=" + std::string(r.Header("x-tarnwick-key")));
}

TEST_F(HttpServerTest, KeepAliveServesRequestsInOrderWithContentLength) {
  Serve(echo);
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /a%20b?q=1 HTTP/1.1\r\nHost: x\r\nX-Tarnwick-Key: k\r\n\r\n"));
  auto r1 = c->ReadResponse();
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r1->body, "GET /a b q=1 body= key=k");
  EXPECT_EQ(r1->Header("Content-Length"), std::to_string(r1->body.size()));
  EXPECT_FALSE(r1->chunked);
  // Two pipelined requests, the second with a chunked body, on the same connection.
  ASSERT_TRUE(
      c->Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
              "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
              "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto r2 = c->ReadResponse();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->body, "POST /p q= body=hello key=");
  auto r3 = c->ReadResponse();
  ASSERT_TRUE(r3) << r3.error().message();
  EXPECT_EQ(r3->body, "POST /c q= body=abcde key=");
  EXPECT_FALSE(r3->HasHeader("Connection"));
}

TEST_F(HttpServerTest, ConnectionEndsAfterReplyWhenTheClientAsks) {
  Serve(echo);
  struct Case {
    std::string request;
    std::string connectionHeader;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.0\r\n\r\n", "close", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    const bool head = c.request.starts_with("HEAD");
    auto r = conn->ReadResponse(5s, head);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Connection"), c.connectionHeader);
    if (head) EXPECT_EQ(r->Header("Content-Length"), "20");  // the length of what was written
    if (c.stays) {
      EXPECT_FALSE(conn->WaitClosed(200ms));
    } else {
      EXPECT_TRUE(conn->WaitClosed(2s));
    }
  }
}

TEST_F(HttpServerTest, FlushSendsEachPieceAtOnceAsChunks) {
  std::promise<void> firstSeen;
  auto firstSeenFuture = firstSeen.get_future().share();
  Serve([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: one\n\n");
    EXPECT_TRUE(w.Flush());
    // The second piece is written only once the client has received the first: without a real
    // flush this would wait until the timeout.
    EXPECT_EQ(firstSeenFuture.wait_for(5s), std::future_status::ready);
    w.Write("data: two\n\n");
    w.Flush();
  });
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string seen;
  const auto deadline = Clock::now() + 5s;
  while (seen.find("data: one") == std::string::npos && Clock::now() < deadline) {
    seen += c->ReadUntilClose(50ms);
  }
  ASSERT_NE(seen.find("data: one"), std::string::npos);
  EXPECT_NE(seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(seen.find("Content-Length"), std::string::npos);
  EXPECT_EQ(seen.find("data: two"), std::string::npos);
  firstSeen.set_value();
  seen += c->ReadUntilClose(300ms);
  EXPECT_NE(seen.find("b\r\ndata: one\n\n\r\nb\r\ndata: two\n\n\r\n0\r\n\r\n"), std::string::npos)
      << seen;
}

TEST_F(HttpServerTest, OversizedAndMalformedRequestsAreRefusedAndServingGoesOn) {
  ServerOptions options;
  options.maxBodyBytes = 1024;
  Serve(echo, options);
  const std::string tooLarge =
      "{\"code\":413,\"status\":\"Request Entity Too Large\",\"message\":\"request body too "
      "large\",\"type\":\"PayloadTooLarge\"}\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body;  // "" = not checked
  };
  const std::vector<Case> cases = {
      {"declared body over the limit",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'a'), 413,
       tooLarge},
      {"chunked body over the limit",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n300\r\n" +
           std::string(0x300, 'a') + "\r\n300\r\n" + std::string(0x300, 'a') + "\r\n0\r\n\r\n",
       413, tooLarge},
      {"header block over 1 MiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'h') + "\r\n\r\n", 431,
       "{\"code\":431,\"status\":\"Request Header Fields Too Large\",\"message\":\"request header "
       "fields too large\",\"type\":\"RequestHeaderFieldsTooLarge\"}\n"},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, "400 Bad Request"},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, ""},
      {"target without slash", "GET x HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    conn->Send(c.bytes);  // may be cut short by the refusal
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    if (!c.body.empty()) EXPECT_EQ(r->body, c.body);
    EXPECT_TRUE(conn->WaitClosed(3s));
  }
  // A body at the limit passes, and the server still answers.
  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" +
                         std::string(1024, 'b')));
  auto r = conn->ReadResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  Serve(echo);
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim;
  const auto deadline = Clock::now() + 3s;
  while (interim.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
    interim += c->ReadUntilClose(50ms);
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->Send("data"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "POST /u q= body=data key=");
}

TEST_F(HttpServerTest, ReadDeadlineClosesIdleAndStalledConnections) {
  ServerOptions options;
  options.readTimeout = 300ms;
  Serve(echo, options);
  auto idle = Dial();
  auto stalled = Dial();
  ASSERT_TRUE(idle && stalled);
  ASSERT_TRUE(stalled->Send("GET / HTTP/1.1\r\nHost: x\r\n"));  // header never finished
  const auto start = Clock::now();
  EXPECT_TRUE(idle->WaitClosed(3s));
  EXPECT_TRUE(stalled->WaitClosed(3s));
  EXPECT_LT(Clock::now() - start, 2s);
  // A kept-alive connection gets the same idle limit after its reply.
  auto kept = Dial();
  ASSERT_TRUE(kept->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept->ReadResponse());
  EXPECT_TRUE(kept->WaitClosed(3s));
}

TEST_F(HttpServerTest, WriteDeadlineCutsALongStreamAndCancelsTheRequest) {
  ServerOptions options;
  options.writeTimeout = 400ms;
  std::promise<std::pair<bool, int>> outcome;  // context cancelled, pieces sent
  Serve(
      [&](ResponseWriter& w, Request& r) {
        int pieces = 0;
        for (int i = 0; i < 200; ++i) {  // 10 s of output if nothing stops it
          if (!w.Write("data: tick\n\n") || !w.Flush()) break;
          ++pieces;
          if (r.ctx->WaitFor(50ms)) break;
        }
        outcome.set_value({r.ctx->Done(), pieces});
      },
      options);
  auto c = Dial();
  ASSERT_TRUE(c);
  const auto start = Clock::now();
  ASSERT_TRUE(c->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = c->ReadUntilClose(5s);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_NE(got.find("data: tick"), std::string::npos);
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << "a cut stream has no terminator";
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(3s), std::future_status::ready);
  auto [cancelled, pieces] = future.get();
  EXPECT_TRUE(cancelled);
  EXPECT_GT(pieces, 0);
  EXPECT_LT(pieces, 50);
}

TEST_F(HttpServerTest, ClientHangUpCancelsTheRequestContext) {
  std::promise<bool> cancelled;
  Serve([&](ResponseWriter& w, Request& r) { cancelled.set_value(r.ctx->WaitFor(10s)); });
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /chat HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  c.reset();  // the client goes away
  auto future = cancelled.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(HttpServerTest, ConnectionsOverTheCapGet503WithoutBlockingTheAcceptor) {
  ServerOptions options;
  options.maxConnections = 2;
  Serve(echo, options);
  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(a && b);
  // Both are open once they have been served once.
  for (auto* conn : {a.get(), b.get()}) {
    ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(conn->ReadResponse());
  }
  for (int i = 0; i < 3; ++i) {
    auto extra = Dial();
    ASSERT_TRUE(extra);
    extra->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = extra->ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body,
              "{\"code\":503,\"status\":\"Service Unavailable\",\"message\":\"too many concurrent "
              "connections\",\"type\":\"ServerBusy\"}\n");
    EXPECT_TRUE(extra->WaitClosed(3s));
  }
  a.reset();
  // The freed place is taken again (the count drops once the connection thread has ended).
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    auto again = Dial();
    ASSERT_TRUE(again);
    again->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = again->ReadResponse();
    served = r && r->status == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(HttpServerTest, CloseEndsServingAndRunningRequests) {
  std::atomic<bool> cancelled{false};
  Serve([&](ResponseWriter& w, Request& r) { cancelled = r.ctx->WaitFor(10s); });
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  server_->Close();
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(server_->ActiveConnections(), 0u);
}

TEST(HttpServerListenTest, ListenErrorsNameTheAddressAndTheReason) {
  HttpServer first([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(first.Listen("127.0.0.1", 0));
  HttpServer second([](ResponseWriter&, Request&) {});
  auto st = second.Listen("127.0.0.1", first.Port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp 127.0.0.1:" + std::to_string(first.Port()) +
                                      ": bind: address already in use");
  auto bad = second.Listen("127.0.0.1", 70000);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid port"), std::string::npos);
}

}  // namespace
}  // namespace tw::gateway
