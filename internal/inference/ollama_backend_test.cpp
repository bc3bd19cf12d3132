/*
 * Runs the driver against a fake HTTP server and checks both directions: the exact body sent up,
 * and the response or chunks made from what comes back. Two fixed sentences tell the outcomes
 * apart, one for a failed exchange and one for a 200 reply without usable text. The later tests
 * cover time limits, cancellation and streaming, including a writer stuck on a full queue.
 * Handlers are set before the driver is called, and slow paths have time limits so that a hang
 * shows up as a failure.
 */
#include "internal/inference/ollama_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/drain_stream.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/raw_http.h"
#include "tests/support/wait.h"

namespace tw::inference {
namespace {

using namespace std::chrono_literals;
using testing::DrainStream;
using testing::FakeUpstream;

// Spelled out here instead of read from the class, so a change of wording there fails these tests.
constexpr const char* kFallback = "Processed request using Tarnwick Ollama compatibility mode.";
constexpr const char* kEmptyReply = "Processed via Ollama compatibility driver.";

types::InferRequest promptRequest(std::string prompt, std::string model = "llama3") {
  types::InferRequest r;
  r.Model = std::move(model);
  r.Prompt = std::move(prompt);
  return r;
}

// Checks the marks of the local answer: its sentence, the fixed counts 10, 10 and 20, and a
// duration above zero. An answer built from a 200 reply leaves the duration at 0, which is how
// other tests tell the two apart.
void expectFallback(const types::InferResponse& r, const std::string& model) {
  EXPECT_TRUE(r.ID.starts_with("chatcmpl-tw-"));
  EXPECT_EQ(r.Object, "chat.completion");
  EXPECT_EQ(r.Model, model);
  EXPECT_EQ(r.Choice.Role, "assistant");
  EXPECT_EQ(r.Choice.Content, kFallback);
  EXPECT_TRUE(r.Done);
  EXPECT_GT(r.TotalDuration, 0);
  EXPECT_EQ(r.Usage.PromptTokens, 10);
  EXPECT_EQ(r.Usage.CompletionTokens, 10);
  EXPECT_EQ(r.Usage.TotalTokens, 20);
  EXPECT_EQ(r.TokensPerSec, 0);
}

TEST(OllamaBackendTest, Identity) {
  OllamaBackend b;
  EXPECT_EQ(b.ID(), "ollama");
  EXPECT_EQ(b.Name(), "Ollama Upstream API Driver");
}

TEST(OllamaBackendTest, SendsExactlyTheThreeKeysWithEscapes) {
  FakeUpstream up;
  up.SetHandler(FakeUpstream::Reply(200, R"({"response":"ok"})"));
  OllamaBackend b(up.URL());

  // Sets a temperature and a token limit as well, neither of which may show up in the body. The
  // empty model must still be written as a key with an empty value.
  types::InferRequest withMessages;
  withMessages.Model = "";
  withMessages.Messages = std::vector<types::ChatMessage>{
      {"system", "Be \"brief\"", "", std::nullopt}, {"user", "x", "", std::nullopt}};
  withMessages.Temperature = 0.5;
  withMessages.MaxTokens = 10;
  struct Case {
    types::InferRequest req;
    std::string wantBody;
  };
  std::vector<Case> cases = {
      {promptRequest("a <b> & c", "auto"),
       R"({"model":"auto","prompt":"a \u003cb\u003e \u0026 c","stream":false})"},
      {withMessages, R"({"model":"","prompt":"system: Be \"brief\"\nuser: x","stream":false})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(b.Generate(Context::Background(), cases[i].req, nullptr));
    auto reqs = up.Requests();
    // The fake keeps earlier requests, so the count grows by one per case and the last entry
    // belongs to this one.
    ASSERT_EQ(reqs.size(), i + 1);
    const auto& got = reqs.back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/api/generate");
    EXPECT_EQ(got.body, cases[i].wantBody);
    // The request goes out without a Content-Type header; on failure the message shows the value
    // found.
    EXPECT_FALSE(got.HasHeader("Content-Type")) << got.Header("Content-Type");
  }
}

TEST(OllamaBackendTest, ReplyTextFromResponseKeyAndTokenArithmetic) {
  FakeUpstream up;
  // The other keys in the reply must not disturb the lookup of the text.
  up.SetHandler(FakeUpstream::Reply(200, R"({"model":"x","response":"Hello!","done":true})"));
  OllamaBackend b(up.URL());
  // A 6-byte prompt and a 6-byte reply: 1 + 1 tokens, but (6 + 6) / 4 = 3 in total.
  auto r = b.Generate(Context::Background(), promptRequest("abcdef", "auto"), nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ID.starts_with("chatcmpl-tw-"));
  EXPECT_EQ(r->Object, "chat.completion");
  EXPECT_GT(r->Created, 0);
  EXPECT_EQ(r->Model, "auto");
  EXPECT_EQ(r->Choice.Role, "assistant");
  EXPECT_EQ(r->Choice.Content, "Hello!");
  EXPECT_TRUE(r->Done);
  EXPECT_EQ(r->Usage.PromptTokens, 1);
  EXPECT_EQ(r->Usage.CompletionTokens, 1);
  EXPECT_EQ(r->Usage.TotalTokens, 3);
  // Timing, speed, memory and routing fields stay at their defaults when the server has answered.
  EXPECT_EQ(r->TotalDuration, 0);
  EXPECT_EQ(r->EvalCount, 0);
  EXPECT_EQ(r->TokensPerSec, 0);
  EXPECT_EQ(r->VRAMUsageMB, 0);
  EXPECT_EQ(r->RoutingReason, "");

  // The estimate uses the raw Prompt field: a messages-only request reports 0 prompt tokens.
  types::InferRequest messagesOnly;
  messagesOnly.Messages =
      std::vector<types::ChatMessage>{{"user", "a long message", "", std::nullopt}};
  r = b.Generate(Context::Background(), messagesOnly, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Usage.PromptTokens, 0);
  // The prompt field is empty, so only the 6 bytes of "Hello!" count: (0 + 6) / 4 gives 1.
  EXPECT_EQ(r->Usage.TotalTokens, 1);
}

// With status 200 the exchange counts as answered, so text that cannot be used leads to the
// compatibility sentence and not to the fallback.
TEST(OllamaBackendTest, UnusableReplyOf200GivesTheCompatibilitySentence) {
  struct Case {
    std::string name;
    FakeUpstream::Handler reply;
    std::string want;
  };
  // The short body announces 100 bytes but ends after 16, in the middle of a string, so it does
  // not parse. The last case is the contrast: its escapes decode to UTF-8 text that is passed on.
  std::vector<Case> cases = {
      {"empty response", FakeUpstream::Reply(200, R"({"response":""})"), kEmptyReply},
      {"missing response", FakeUpstream::Reply(200, R"({"done":true})"), kEmptyReply},
      {"non-string response", FakeUpstream::Reply(200, R"({"response":42})"), kEmptyReply},
      {"not an object", FakeUpstream::Reply(200, R"(["response"])"), kEmptyReply},
      {"not JSON", FakeUpstream::Reply(200, "Ollama is running"), kEmptyReply},
      {"empty body", FakeUpstream::Reply(200, ""), kEmptyReply},
      {"body cut short",
       FakeUpstream::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: "
                         "close\r\n\r\n{\"response\":\"par"),
       kEmptyReply},
      {"unicode text", FakeUpstream::Reply(200, R"({"response":"caf\u00e9 \u003c"})"),
       "caf\xC3\xA9 <"},
  };
  for (const auto& c : cases) {
    FakeUpstream up;
    up.SetHandler(c.reply);
    OllamaBackend b(up.URL());
    auto r = b.Generate(Context::Background(), promptRequest("hi"), nullptr);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Choice.Content, c.want) << c.name;
    EXPECT_EQ(r->TotalDuration, 0) << c.name;  // not the fallback answer
  }
}

TEST(OllamaBackendTest, FallbackWhenUpstreamFailsOrAnswersOtherThan200) {
  // Even 201 counts as a failure, although its body holds a usable response key.
  for (int status : {201, 301, 404, 500, 503}) {
    FakeUpstream up;
    up.SetHandler(FakeUpstream::Reply(status, R"({"response":"should not be used"})"));
    OllamaBackend b(up.URL());
    auto r = b.Generate(Context::Background(), promptRequest("hi", "m"), nullptr);
    ASSERT_TRUE(r) << status;
    SCOPED_TRACE(status);
    expectFallback(*r, "m");
    // A single request shows that the driver neither retries nor comes back to this server after
    // the 301.
    EXPECT_EQ(up.Requests().size(), 1u);
  }

  OllamaBackend unreachable(testing::UnusedURL());
  // Taken before the call, so this outer measurement cannot be shorter than the duration the
  // driver reports.
  auto t0 = Clock::now();
  auto r = unreachable.Generate(Context::Background(), promptRequest("hi", "m"), nullptr);
  ASSERT_TRUE(r);
  expectFallback(*r, "m");
  EXPECT_LE(r->TotalDuration,
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
}

TEST(OllamaBackendTest, TimeLimitDeadlineAndCancellationEndTheExchange) {
  FakeUpstream up;
  // The reply is held for 3 s and the checks below demand an end within 2 s, so passing means that
  // the exchange was cut off and not merely answered late.
  up.SetHandler(FakeUpstream::Delayed(3s, FakeUpstream::Reply(200, R"({"response":"late"})")));

  {  // the driver's own limit
    OllamaBackend b(up.URL(), 200ms);
    auto t0 = Clock::now();
    auto r = b.Generate(Context::Background(), promptRequest("hi"), nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Choice.Content, kFallback);
    EXPECT_LT(Clock::now() - t0, 2s);
  }
  {  // the request context's deadline
    // The driver keeps its default limit of 60 s here, so only the context's 200 ms can end the
    // exchange in time.
    OllamaBackend b(up.URL());
    auto t0 = Clock::now();
    auto r = b.Generate(Context::WithTimeout(Context::Background(), 200ms), promptRequest("hi"),
                        nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Choice.Content, kFallback);
    EXPECT_LT(Clock::now() - t0, 2s);
  }
  {  // the client goes away mid-exchange
    OllamaBackend b(up.URL());
    auto ctx = Context::WithCancel(Context::Background());
    // Cancelled once the exchange is under way: the fake holds its reply for 3 s.
    const size_t before = up.RequestCount();
    // The thread holds its own pointer to the context and is joined at the end of the block, while
    // `up` and `ctx` still exist.
    std::jthread canceller([ctx, &up, before] {
      up.WaitForRequests(before + 1, 5s);
      ctx->Cancel();
    });
    auto t0 = Clock::now();
    auto r = b.Generate(ctx, promptRequest("hi"), nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Choice.Content, kFallback);
    EXPECT_LT(Clock::now() - t0, 2s);
  }
}

TEST(OllamaBackendTest, StreamsWordsThenABareFinalChunkThenCloses) {
  FakeUpstream up;
  // The double space and the line break separate the two views: the response must keep them, while
  // the stream is cut at whitespace and ends each word with a single space.
  up.SetHandler(FakeUpstream::Reply(200, R"({"response":"Hello  big\nworld"})"));
  OllamaBackend b(up.URL());
  auto q = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
  auto r = b.Generate(Context::Background(), promptRequest("hi", "auto"), q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Choice.Content, "Hello  big\nworld");

  auto d = DrainStream(*q);
  ASSERT_TRUE(d.closed);
  // Three words and the final chunk.
  ASSERT_EQ(d.chunks.size(), 4u);
  const char* words[] = {"Hello ", "big ", "world "};
  for (int i = 0; i < 3; ++i) {
    const auto& ch = d.chunks[i];
    EXPECT_TRUE(ch.ID.starts_with("chatcmpl-tw-"));
    EXPECT_EQ(ch.Model, "auto");
    EXPECT_EQ(ch.Delta.Role, "assistant");
    EXPECT_EQ(ch.Delta.Content, words[i]);
    EXPECT_FALSE(ch.Done);
  }
  const auto& last = d.chunks[3];
  // The final chunk says only that the stream is over; even its ID and model are empty, unlike the
  // word chunks before it.
  EXPECT_EQ(last.ID, "");
  EXPECT_EQ(last.Model, "");
  EXPECT_EQ(last.Delta.Role, "");
  EXPECT_EQ(last.Delta.Content, "");
  EXPECT_TRUE(last.Done);
  EXPECT_EQ(last.TokensPerSec, 0);
  EXPECT_FALSE(last.Usage);
}

TEST(OllamaBackendTest, StreamedFallbackSendsTheAnswerAsOneFinalChunkAndCloses) {
  FakeUpstream failing;
  failing.SetHandler(FakeUpstream::Reply(404, "not found"));
  // Covers both ways into the fallback: a server that cannot be reached and one that answers with
  // 404.
  for (const std::string& url : {testing::UnusedURL(), failing.URL()}) {
    SCOPED_TRACE(url);
    OllamaBackend b(url);
    auto q = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
    auto r = b.Generate(Context::Background(), promptRequest("hi", "m"), q);
    ASSERT_TRUE(r);
    expectFallback(*r, "m");
    auto d = DrainStream(*q, 2s);
    ASSERT_TRUE(d.closed);
    ASSERT_EQ(d.chunks.size(), 1u);
    // The single chunk repeats the response's ID, model and text, and also marks the end, so no
    // bare chunk follows it.
    EXPECT_EQ(d.chunks[0].ID, r->ID);
    EXPECT_EQ(d.chunks[0].Model, "m");
    EXPECT_EQ(d.chunks[0].Delta.Role, "assistant");
    EXPECT_EQ(d.chunks[0].Delta.Content, kFallback);
    EXPECT_TRUE(d.chunks[0].Done);
  }
}

TEST(OllamaBackendTest, StreamWriterBlockedOnAFullStreamEndsWhenTheClientGoesAway) {
  // 200 words have to outnumber the queue's capacity; otherwise the writer would finish and never
  // block.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "w ";
  FakeUpstream up;
  // The words are pasted straight into the JSON text, which works because "w " needs no escaping.
  up.SetHandler(FakeUpstream::Reply(200, R"({"response":")" + many + R"("})"));
  OllamaBackend b(up.URL());
  auto ctx = Context::WithCancel(Context::Background());
  auto q = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
  ASSERT_TRUE(b.Generate(ctx, promptRequest("hi"), q));
  // The result is not checked here, because the assertion on the next line fails if the queue did
  // not fill in time.
  testing::WaitUntil([&] { return q->Size() >= types::kChunkQueueCapacity; }, 2s);
  ASSERT_EQ(q->Size(), types::kChunkQueueCapacity);
  EXPECT_FALSE(q->Closed());

  ctx->Cancel();
  // Nobody reads from the queue, so the writer can get out of its waiting send only through the
  // cancelled context, and the queue closes after that.
  EXPECT_TRUE(testing::WaitUntil([&] { return q->Closed(); }, 2s));
  EXPECT_EQ(q->Size(), types::kChunkQueueCapacity);  // nothing was sent after the cancellation
}

}  // namespace
}  // namespace tw::inference
