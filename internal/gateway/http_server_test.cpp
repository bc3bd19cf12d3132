// The asynchronous HTTP core on real sockets: framing, keep-alive, refusals, deadlines, hang-up
// detection, connection caps and stopping.

#include "internal/gateway/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/gateway/errors.h"
#include "internal/gateway/streams.h"
#include "internal/gateway/worker_pool.h"
#include "tests/support/raw_http.h"

namespace tw::gateway {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using Clock = std::chrono::steady_clock;

class HttpServerTest : public ::testing::Test {
 protected:
  void Serve(Handler handler, ServerOptions options = {}) {
    options.ioThreads = 2;
    server_ = std::make_unique<HttpServer>(std::move(handler), pools_, options);
    auto st = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(st) << st.error().message();
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      serving_.join();
      EXPECT_FALSE(served_);
      EXPECT_EQ(served_.error().message(), "http: Server closed");
    }
    // Stopping ended every request's context, which ends the helpers.
    std::lock_guard lock(helpersMu_);
    helpers_.clear();
  }
  // Runs `work` on a thread of its own that the fixture joins at the end of the test; for
  // handlers that feed their stream from outside the server.
  void Helper(std::function<void()> work) {
    std::lock_guard lock(helpersMu_);
    helpers_.emplace_back(std::move(work));
  }
  std::unique_ptr<RawConn> Dial() {
    auto c = RawConn::Dial(server_->Port());
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // A request that must still be served, proving the server goes on.
  void ExpectServing() {
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }

  WorkerPools pools_{2, 4};
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  Status served_;
  std::mutex helpersMu_;
  std::vector<std::jthread> helpers_;
};

// Echoes method, path, query parameter "q", body and the key header.
Response echo(Request& r) {
  return TextReply(200, r.method + " " + r.path + " q=" + r.Query("q") + " body=" + r.body +
                            " key=" + std::string(r.Header("x-tarnwick-key")));
}

TEST_F(HttpServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  Serve(echo);
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /a%20b/./c/../d?q=1 HTTP/1.1\r\nHost: x\r\nX-Tarnwick-Key: k\r\n\r\n"));
  auto r1 = c->ReadResponse();
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r1->body, "GET /a b/d q=1 body= key=k") << "dot segments never reach a handler";
  EXPECT_EQ(r1->Header("Content-Length"), std::to_string(r1->body.size()));
  EXPECT_FALSE(r1->Header("Date").empty());
  EXPECT_FALSE(r1->chunked);
  // Two pipelined requests, the second with a chunked body, on the same connection.
  ASSERT_TRUE(
      c->Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
              "POST //c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
              "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto r2 = c->ReadResponse();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->body, "POST /p q= body=hello key=");
  auto r3 = c->ReadResponse();
  ASSERT_TRUE(r3) << r3.error().message();
  EXPECT_EQ(r3->body, "POST /c q= body=abcde key=");
  EXPECT_FALSE(r3->HasHeader("Connection"));
}

// Requests are read in pieces sized to what is still to come: a header in small reads, a body of
// known length in reads of at most what is left of it. Requests around those sizes, sent whole
// or a few bytes at a time, and kept alive one after another, must arrive whole and exact.
TEST_F(HttpServerTest, RequestsOfEverySizeArriveWholeWhateverThePiecesTheyComeIn) {
  Serve([](Request& r) -> Response {
    // The body's length, its checksum and the header's length: a lost, doubled or shifted byte
    // changes them.
    uint64_t sum = 0;
    for (size_t i = 0; i < r.body.size(); ++i) {
      sum = sum * 31 + static_cast<unsigned char>(r.body[i]);
    }
    return TextReply(200, std::to_string(r.body.size()) + " " + std::to_string(sum) + " " +
                              std::to_string(r.Header("X-Pad").size()));
  });
  auto patterned = [](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
  };
  auto checksum = [](const std::string& s) {
    uint64_t sum = 0;
    for (char ch : s) sum = sum * 31 + static_cast<unsigned char>(ch);
    return sum;
  };
  struct Case {
    size_t pad;    // header padding
    size_t body;   // body bytes
    bool chunked;  // Transfer-Encoding: chunked instead of Content-Length
  };
  const Case cases[] = {
      {0, 0, false},     {0, 1, false},       {1900, 100, false},  {2100, 0, false},
      {0, 2047, false},  {0, 2049, false},    {6000, 5000, false}, {0, 65535, false},
      {0, 65537, false}, {0, 300'000, false}, {0, 1, true},        {3000, 70'000, true},
  };
  for (const size_t piece : {size_t{0}, size_t{997}}) {  // 0: each request in one send
    auto c = Dial();
    ASSERT_TRUE(c);
    for (const Case& k : cases) {
      const std::string body = patterned(k.body);
      std::string req =
          "POST /size HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(k.pad, 'p') + "\r\n";
      if (k.chunked) {
        req += "Transfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body.size(); at += 30'000) {
          const std::string part = body.substr(at, 30'000);
          req += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
        }
        req += "0\r\n\r\n";
      } else {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      const size_t step = piece == 0 ? req.size() : piece;
      for (size_t at = 0; at < req.size(); at += step) {
        ASSERT_TRUE(c->Send(std::string_view(req).substr(at, step)));
      }
      auto r = c->ReadResponse();
      ASSERT_TRUE(r) << r.error().message() << " pad " << k.pad << " body " << k.body;
      EXPECT_EQ(r->body, std::to_string(body.size()) + " " + std::to_string(checksum(body)) + " " +
                             std::to_string(k.pad))
          << "pad " << k.pad << " body " << k.body << " chunked " << k.chunked << " pieces of "
          << piece;
    }
  }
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
    if (head) {
      EXPECT_EQ(r->Header("Content-Length"), "20");  // the length of the body not sent
    }
    if (c.stays) {
      EXPECT_FALSE(conn->WaitClosed(200ms));
    } else {
      EXPECT_TRUE(conn->WaitClosed(2s));
    }
  }
}

TEST_F(HttpServerTest, StreamPiecesGoOutAsChunksWhenProduced) {
  // The test feeds the stream: the second piece is produced only once the client has seen the
  // first, which would hang without a flush per piece.
  auto queue = std::make_shared<PieceQueue>(kStreamQueueCapacity);
  Serve([&](Request& r) -> Response {
    Stream s;
    s.head->fields.set(http::field::content_type, "text/event-stream");
    s.body = std::make_unique<PipeSource>(queue, r.executor);
    return s;
  });
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(queue->Send(Piece{std::string("data: one\n\n")}));
  std::string seen = c->ReadUntil("data: one");
  ASSERT_NE(seen.find("data: one"), std::string::npos);
  EXPECT_NE(seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(seen.find("Content-Length"), std::string::npos);
  ASSERT_TRUE(queue->Send(Piece{std::string("data: two\n\n")}));
  queue->Close();
  seen += c->ReadUntil("0\r\n\r\n");
  EXPECT_NE(seen.find("b\r\ndata: one\n\n\r\nb\r\ndata: two\n\n\r\n0\r\n\r\n"), std::string::npos)
      << seen;
  EXPECT_FALSE(c->WaitClosed(100ms)) << "a whole stream keeps the connection";
}

TEST_F(HttpServerTest, RepliesAndPiecesLargerThanTheSocketBufferArriveWhole) {
  // Far more than a loopback connection buffers (send and receive side together): the first
  // write is partial and the rest waits until the client, which reads only once its request is
  // sent, drains the socket.
  std::string big(16 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  Serve([&](Request& r) -> Response {
    if (r.path == "/reply") return TextReply(200, big);
    auto queue = std::make_shared<PieceQueue>(kStreamQueueCapacity);
    queue->Send(Piece{std::string("head piece")});
    queue->Send(Piece{big});
    queue->Close();
    Stream s;
    s.body = std::make_unique<PipeSource>(queue, r.executor);
    return s;
  });
  auto c = Dial();
  ASSERT_TRUE(c);
  for (std::string_view path : {"/reply", "/stream", "/reply"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c->Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c->ReadResponse(10s);
    ASSERT_TRUE(r) << r.error().message().substr(0, 200);
    EXPECT_EQ(r->status, 200);
    const std::string want = path == "/reply" ? big : "head piece" + big;
    ASSERT_EQ(r->body.size(), want.size());
    EXPECT_TRUE(r->body == want) << "the bytes arrive in order, none lost or repeated";
  }
  EXPECT_FALSE(c->WaitClosed(100ms)) << "the connection stays usable after partial writes";
}

std::string errorBody(unsigned status, std::string_view message, std::string_view type) {
  return writeAPIError(status, message, type).body;
}

TEST_F(HttpServerTest, MalformedOrUnsafeRequestsGetAJsonErrorAndTheConnectionCloses) {
  std::atomic<int> served{0};
  Serve(
      [&](Request& r) -> Response {
        ++served;
        return echo(r);
      },
      ServerOptions{.maxBodyBytes = 1024});
  const std::string smuggled = "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"gzip coding", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       501, "NotImplemented"},
      {"identity coding",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 501,
       "NotImplemented"},
      {"unknown coding",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, 501,
       "NotImplemented"},
      {"chunked not last",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 501,
       "NotImplemented"},
      {"gzip before chunked",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       501, "NotImplemented"},
      {"both framings",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       400, ""},
      {"no host", "GET /x HTTP/1.1\r\n\r\n", 400, "BadRequest"},
      {"two hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "BadRequest"},
      {"malformed chunk",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400, "InvalidPayload"},
      {"declared body over the limit",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'a'), 413,
       "PayloadTooLarge"},
      {"chunked body over the limit",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n300\r\n" +
           std::string(0x300, 'a') + "\r\n300\r\n" + std::string(0x300, 'a') + "\r\n0\r\n\r\n",
       413, "PayloadTooLarge"},
      {"header block over 1 MiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'h') + "\r\n\r\n", 431,
       "RequestHeaderFieldsTooLarge"},
      {"long field name", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(65534, 'n') + ": v\r\n\r\n",
       431, "RequestHeaderFieldsTooLarge"},
      {"long field value",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(65534, 'v') + "\r\n\r\n", 431,
       "RequestHeaderFieldsTooLarge"},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, "BadRequest"},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "BadRequest"},
      // An escaped slash or backslash never becomes a separator, so no name can climb out of
      // its segment.
      {"escaped slash climbing into a neighbour",
       "DELETE /v1/models/a%2f%2e%2e%2fvictim-model HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "BadRequest"},
      {"escaped slash, upper case", "DELETE /v1/models/a%2F..%2Fvictim HTTP/1.1\r\nHost: x\r\n\r\n",
       400, "BadRequest"},
      {"escaped slash alone", "GET /v1/models/org%2Fmodel HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "BadRequest"},
      {"escaped backslash", "DELETE /v1/models/a%5c..%5Cvictim HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "BadRequest"},
      {"escaped slash in an absolute target",
       "GET http://x/v1/models/%2e%2e%2F%2e%2e%2Fetc HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "BadRequest"},
      {"target without slash", "GET x HTTP/1.1\r\nHost: x\r\n\r\n", 400, "BadRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served = 0;
    auto conn = Dial();
    ASSERT_TRUE(conn);
    conn->Send(c.bytes);  // may be cut short by the refusal
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, static_cast<int>(c.status));
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->Header("Connection"), "close");
    if (!c.type.empty()) {
      EXPECT_TRUE(r->body.starts_with("{\"code\":" + std::to_string(c.status)) &&
                  r->body.ends_with("\"type\":\"" + c.type + "\"}\n"))
          << r->body;
    }
    EXPECT_TRUE(conn->WaitClosed(3s));
    EXPECT_EQ(served.load(), 0) << "nothing after a refused request is served";
  }
  ExpectServing();
}

TEST_F(HttpServerTest, BodyCutShortByAHalfCloseGetsTheReadError) {
  Serve(echo);
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  c->CloseWrite();
  auto r = c->ReadResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, errorBody(400, "partial message", "InvalidPayload"));
}

TEST_F(HttpServerTest, ClientThatGoesAwayCancelsItsRequestAtOnce) {
  std::promise<bool> cancelled;
  Serve([&](Request& r) -> Response {
    if (r.path == "/alive") return TextReply(200, "ok");
    return Deferred{Lane::kGeneral, [&cancelled, ctx = r.ctx]() -> Response {
                      cancelled.set_value(ctx->WaitFor(10s));
                      return TextReply(200, "late");
                    }};
  });
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_FALSE(c->WaitClosed(100ms));
  c.reset();  // the client hangs up
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "the context ended before the work's own time limit";
  ExpectServing();
}

TEST_F(HttpServerTest, DeadlinesCloseSilentClientsAndEndLongStreams) {
  std::promise<void> streamCtxEnded;
  Serve(
      [&](Request& r) -> Response {
        // A stream that never ends on its own: one piece, then nothing.
        auto queue = std::make_shared<PieceQueue>(kStreamQueueCapacity);
        queue->Send(Piece{std::string("first")});
        Helper([ctx = r.ctx, queue, &streamCtxEnded] {
          ctx->WaitFor(10s);
          streamCtxEnded.set_value();
        });
        Stream s;
        s.body = std::make_unique<PipeSource>(queue, r.executor);
        return s;
      },
      ServerOptions{.readTimeout = 300ms, .writeTimeout = 400ms});
  auto silent = Dial();
  ASSERT_TRUE(silent);
  const auto start = Clock::now();
  EXPECT_TRUE(silent->WaitClosed(5s));
  EXPECT_LT(Clock::now() - start, 3s);

  auto streaming = Dial();
  ASSERT_TRUE(streaming);
  ASSERT_TRUE(streaming->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(streaming->WaitClosed(5s)) << "the write deadline ends the stream";
  EXPECT_EQ(streamCtxEnded.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(HttpServerTest, WriteDeadlineCountsPerWriteAndFromTheEndOfDeferredWork) {
  // Deferred work longer than the write timeout still gets its reply; a stream whose pieces keep
  // coming lasts longer than the write timeout in all.
  Serve(
      [&](Request& r) -> Response {
        if (r.path == "/slow") {
          return Deferred{Lane::kGeneral, [] {
                            std::this_thread::sleep_for(700ms);
                            return Response(TextReply(200, "late but whole"));
                          }};
        }
        auto queue = std::make_shared<PieceQueue>(kStreamQueueCapacity);
        Helper([queue] {
          for (int i = 0; i < 6; ++i) {
            if (!queue->Send(Piece{"piece" + std::to_string(i) + ";"})) return;
            std::this_thread::sleep_for(150ms);
          }
          queue->Close();
        });
        Stream s;
        s.body = std::make_unique<PipeSource>(queue, r.executor);
        return s;
      },
      ServerOptions{.readTimeout = 5s, .writeTimeout = 400ms});
  auto slow = Dial();
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = slow->ReadResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "late but whole");

  auto streaming = Dial();
  ASSERT_TRUE(streaming);
  ASSERT_TRUE(streaming->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string seen = streaming->ReadUntil("0\r\n\r\n");
  EXPECT_NE(seen.find("piece5;"), std::string::npos) << seen;
}

TEST_F(HttpServerTest, CapsCloseTheOldestIdleConnectionBeforeRefusing) {
  // Shared with the workers, which may still be waking when the test body ends.
  auto release = std::make_shared<std::latch>(1);
  auto blocked = std::make_shared<std::atomic<int>>(0);
  Serve(
      [=](Request& r) -> Response {
        if (r.path != "/block") return echo(r);
        return Deferred{Lane::kGeneral, [=] {
                          ++*blocked;
                          release->wait();
                          return Response(TextReply(200, "released"));
                        }};
      },
      ServerOptions{.maxConnections = 3, .maxConnectionsPerClient = 3});
  // Three idle keep-alive connections fill the cap; each served one request first, and each is
  // back to waiting before the next arrives, so they are idle in this order.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (size_t i = 0; i < 3; ++i) {
    idle.push_back(Dial());
    ASSERT_TRUE(idle.back()->Send("GET /i HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.back()->ReadResponse());
    const auto until = Clock::now() + 5s;
    while (server_->IdleConnections() < i + 1 && Clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(server_->IdleConnections(), i + 1);
  }
  // A new client gets in; the oldest idle connection is the one closed.
  auto fresh = Dial();
  ASSERT_TRUE(fresh->Send("GET /f HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto fr = fresh->ReadResponse();
  ASSERT_TRUE(fr) << fr.error().message();
  EXPECT_EQ(fr->status, 200);
  EXPECT_TRUE(idle[0]->WaitClosed(2s));
  EXPECT_FALSE(idle[2]->WaitClosed(100ms));

  // With every connection busy there is nothing to close: the newcomer gets 503. Each busy
  // request is under way before the next connection arrives.
  struct Release {
    std::latch& l;
    ~Release() { l.count_down(); }
  } releaseAtEnd{*release};
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(Dial());
    ASSERT_TRUE(busy.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto until = Clock::now() + 5s;
    while (blocked->load() < i + 1 && Clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(blocked->load(), i + 1);
  }
  auto refused = Dial();
  ASSERT_TRUE(refused);
  auto rr = refused->ReadResponse();
  ASSERT_TRUE(rr) << rr.error().message();
  EXPECT_EQ(rr->status, 503);
  EXPECT_EQ(rr->body, errorBody(503, "too many concurrent connections", "ServerBusy"));
}

TEST_F(HttpServerTest, StopEndsStreamsAndLetsRequestsInFlightFinish) {
  auto inFlight = std::make_shared<std::latch>(1);
  auto finish = std::make_shared<std::latch>(1);
  Serve([=, this](Request& r) -> Response {
    if (r.path == "/stream") {
      // Ends when its request's context does, like a chat stream.
      auto queue = std::make_shared<PieceQueue>(kStreamQueueCapacity);
      Helper([ctx = r.ctx, queue] {
        queue->Send(Piece{std::string("tick")});
        ctx->WaitFor(30s);
        queue->Send(Piece{std::string("end")});
        queue->Close();
      });
      Stream s;
      s.body = std::make_unique<PipeSource>(queue, r.executor);
      return s;
    }
    return Deferred{Lane::kGeneral, [=] {
                      inFlight->count_down();
                      finish->wait();
                      return Response(TextReply(200, "finished"));
                    }};
  });
  struct Release {
    std::latch& l;
    ~Release() {
      if (!l.try_wait()) l.count_down();
    }
  } finishAtEnd{*finish};
  auto stream = Dial();
  ASSERT_TRUE(stream->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto slow = Dial();
  ASSERT_TRUE(slow->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  inFlight->wait();
  std::string seen = stream->ReadUntil("tick");

  server_->Stop(5s);
  seen += stream->ReadUntilClose(3s);
  EXPECT_NE(seen.find("3\r\nend\r\n0\r\n\r\n"), std::string::npos)
      << "the stream was ended: " << seen;
  finish->count_down();
  auto r = slow->ReadResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(slow->WaitClosed(3s));
  serving_.join();
  EXPECT_FALSE(served_);
  server_.reset();
}

TEST_F(HttpServerTest, HandlerThatThrowsGets500AndTheServerGoesOn) {
  Serve([](Request& r) -> Response {
    if (r.path == "/alive") return TextReply(200, "ok");
    throw std::runtime_error("boom");
  });
  auto c = Dial();
  ASSERT_TRUE(c->Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, errorBody(500, "boom", "InferenceError"));
  ExpectServing();
}

}  // namespace
}  // namespace tw::gateway
