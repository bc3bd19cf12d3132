// Chat completions through the running tw-server: single replies, streamed events over the
// wire, the three chat routes, a client that hangs up in the middle of a stream, and an empty
// catalogue.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <vector>

#include "internal/base/http_client.h"
#include "tests/support/http_calls.h"
#include "tests/support/server_process.h"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// SetUp starts a server for each test. The exact total_inferences values asserted below depend on
// that count beginning at zero.
class ChatTest : public ServerTest {
 protected:
  void SetUp() override { Start(); }
  // For calls whose transport is expected to work; tests that inspect a failed call or watch the
  // stream use http::Do directly.
  http::Response Post(std::string path, std::string body) {
    return MustDo({.method = "POST",
                   .url = srv_->URL(path),
                   .headers = {{"Content-Type", "application/json"}},
                   .body = std::move(body)},
                  10s);
  }
  // Returns the raw JSON text. The tests look only at its tail, where total_inferences is the last
  // key.
  std::string Status() { return MustDo({.url = srv_->URL("/api/status")}, 10s).body; }
};

TEST_F(ChatTest, TheThreeRoutesAnswerAlike) {
  // regex_match has to cover the whole body, including the final newline. Line breaks inside the
  // content are escaped as a backslash and n, so ".*" can run across them although it stops at
  // real ones.
  const std::regex reply(
      R"(\{"id":"chatcmpl-tw-[0-9]+","object":"[^"]*","created":[0-9]+,"model":"tarnwick-llama3","choice":\{"role":"assistant","content":"```go\\n.*```"\},"done":true,.*"usage":\{"prompt_tokens":[0-9]+,"completion_tokens":[0-9]+,"total_tokens":[0-9]+\}\}\n)");
  int n = 0;
  for (const std::string route : {"/v1/chat/completions", "/v1/run", "/v1/generate"}) {
    SCOPED_TRACE(route);
    // A different prompt each time, so that no reply comes from the response cache.
    auto r = Post(
        route, R"({"model":"tarnwick-llama3","prompt":"write code )" + std::to_string(++n) + "\"}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_TRUE(std::regex_match(r.body, reply)) << r.body;

    // A string where a boolean belongs: the body is refused as a bad payload before any reply is
    // made.
    auto bad = Post(route, R"({"prompt":"hi","stream":"yes"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.body.starts_with(
        R"({"code":400,"status":"Bad Request","message":"invalid JSON payload: )"))
        << bad.body;
    // Sets no method and no body; each of the three routes must refuse such a request with 405.
    auto get = http::Do({.url = srv_->URL(route), .timeout = 10s});
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(
        get->body,
        R"({"code":405,"status":"Method Not Allowed","message":"method not allowed","type":"InvalidMethod"})"
        "\n");
  }
  // Three routes gave one good reply each; the three malformed and three refused requests add
  // nothing to the count.
  EXPECT_TRUE(Status().ends_with(",\"total_inferences\":3}\n")) << Status();
}

TEST_F(ChatTest, StreamedEventsArriveOneByOne) {
  // One delivery from the client, with the time since the request began. Its bounds need not match
  // those of an event.
  struct Piece {
    Clock::duration at;
    std::string data;
  };
  std::vector<Piece> pieces;
  std::string contentType;
  const auto start = Clock::now();
  auto r = http::Do({.method = "POST",
                     .url = srv_->URL("/v1/chat/completions"),
                     .body = R"({"model":"tarnwick-llama3","prompt":"hello there","stream":true})",
                     .timeout = 10s,
                     .on_head =
                         [&](const http::Response& head) {
                           // Taken from the head callback, which shows that the type is available
                           // there and not just in the final response.
                           contentType = head.Header("Content-Type");
                           return true;
                         },
                     .on_data =
                         [&](std::string_view data) {
                           // The bytes are copied, since the view is only relied on during the
                           // callback.
                           pieces.push_back({Clock::now() - start, std::string(data)});
                           return true;
                         }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(contentType, "text/event-stream");
  EXPECT_EQ(r->Header("Cache-Control"), "no-cache");

  // Joined before matching, because an event may be split over pieces or share one with its
  // neighbour.
  std::string body;
  for (const auto& p : pieces) body += p.data;
  const std::regex event(
      R"(data: \{"id":"[^"]+","model":"tarnwick-llama3","delta":\{"role":"assistant","content":"[^"]*"\},"done":false\}\n\n)");
  auto it = std::sregex_iterator(body.begin(), body.end(), event);
  // Counts the word events alone: the pattern demands "done":false, so the closing event is left
  // out.
  EXPECT_EQ(std::distance(it, std::sregex_iterator()), 10) << body;
  // The closing event must be followed directly by the marker, with one blank line between them.
  EXPECT_TRUE(std::regex_search(body, std::regex(R"("done":true[^\n]*\}\n\ndata: \[DONE\]\n\n$)")))
      << body;

  // The words are produced 15 ms apart: the first event was readable long before the marker.
  ASSERT_GE(pieces.size(), 5u) << body;
  // A server that buffered the whole reply would deliver the marker along with the first event and
  // fail the next check.
  EXPECT_TRUE(pieces.front().data.starts_with("data: {")) << pieces.front().data;
  EXPECT_EQ(pieces.front().data.find("[DONE]"), std::string::npos);
  // 60 ms is four gaps of 15 ms. Ten words have nine gaps, about 135 ms, which leaves room for
  // pieces that arrive late or merged.
  EXPECT_GE(pieces.back().at - pieces.front().at, 60ms);
  EXPECT_TRUE(Status().ends_with(",\"total_inferences\":1}\n")) << Status();
}

TEST_F(ChatTest, ClientHangingUpEndsTheStream) {
  std::string first;
  // The code reply streams 22 words, 15 ms apart: hang up after the first piece.
  auto r = http::Do({.method = "POST",
                     .url = srv_->URL("/v1/chat/completions"),
                     .body = R"({"model":"tarnwick-llama3","prompt":"write code","stream":true})",
                     .timeout = 10s,
                     .on_data = [&](std::string_view data) {
                       first = data;
                       // Returning false makes the client abandon the transfer, so http::Do
                       // reports a failure below even though data had arrived.
                       return false;
                     }});
  EXPECT_FALSE(r);
  EXPECT_TRUE(first.starts_with("data: {")) << first;

  // The same stream again, read to its end: it started after the hang-up and its events are
  // paced alike, so it ends after the first one would have. Only it is counted: the first was
  // cancelled, not completed. The server keeps serving.
  auto whole = Post("/v1/chat/completions",
                    R"({"model":"tarnwick-llama3","prompt":"write code","stream":true})");
  EXPECT_NE(whole.body.find("data: [DONE]"), std::string::npos) << whole.body;
  EXPECT_TRUE(Status().ends_with(",\"total_inferences\":1}\n")) << Status();
  auto health = http::Do({.url = srv_->URL("/health"), .timeout = 10s});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // A plain reply after the cancelled stream shows that chat still works, and it raises the count
  // from 1 to 2.
  auto again = Post("/v1/chat/completions", R"({"model":"tarnwick-llama3","prompt":"hi"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(Status().ends_with(",\"total_inferences\":2}\n")) << Status();
}

// With the four models deleted there is nothing to route to, and each kind of request reports that
// in its own way: a plain reply with 400, a stream with only its end marker, the benchmark with
// 500.
TEST_F(ChatTest, EmptyCatalogue) {
  for (const std::string name :
       {"tarnwick-llama3", "tarnwick-coder", "tarnwick-reasoner", "tarnwick-vision"}) {
    auto del =
        http::Do({.method = "DELETE", .url = srv_->URL("/v1/models/" + name), .timeout = 10s});
    // del is tested first, so a failed call ends the test here instead of being dereferenced.
    ASSERT_TRUE(del && del->status == 200) << name;
  }
  auto single = Post("/v1/chat/completions", R"({"prompt":"hi"})");
  EXPECT_EQ(single.status, 400);
  EXPECT_TRUE(single.body.starts_with(
      R"({"code":400,"status":"Bad Request","message":"model routing failed: )"))
      << single.body;

  // No error reaches the client on this path: the status is 200, and the body is the marker with
  // no event before it.
  auto stream = Post("/v1/run", R"({"prompt":"hi","stream":true})");
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream.body, "data: [DONE]\n\n");

  auto bench = http::Do({.url = srv_->URL("/api/benchmark"), .timeout = 10s});
  ASSERT_TRUE(bench);
  // The benchmark fails with its own 500, while its message carries the 400 and the routing text
  // of the inner chat call.
  EXPECT_EQ(bench->status, 500);
  EXPECT_TRUE(bench->body.starts_with(
      R"({"code":500,"status":"Internal Server Error","message":"benchmark execution failed for model tarnwick-llama3: API Error (400 Bad Request): model routing failed: )"))
      << bench->body;
  // Start and end are checked separately because the routing detail between them is not pinned.
  EXPECT_TRUE(bench->body.ends_with(R"(","type":"BenchmarkError"})"
                                    "\n"));
  // Nothing counts as an inference here, not even the stream that answered 200.
  EXPECT_TRUE(Status().ends_with(",\"total_inferences\":0}\n")) << Status();
}

}  // namespace
}  // namespace tw::testing
