/*
 * Runs VLLMBackend against fake upstreams and checks both sides of the exchange: the exact request
 * sent and the InferResponse or stream chunk that comes back. Generate is expected to return a
 * value in every case, so a test tells success from failure by the content and the fixed figures,
 * not by an error. Status 200 gives the success figures even when the body is unusable; any other
 * tested status, an unreachable address, a timeout or an unwritable request gives the fallback
 * answer. Each backend is built from its upstream's URL, so the upstream has to be set up first
 * and stay alive during the call.
 */
#include "internal/inference/vllm_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/ids.h"
#include "tests/support/drain_stream.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/raw_http.h"

namespace tw::inference {
namespace {

using namespace std::chrono_literals;
using testing::DrainStream;
using testing::FakeUpstream;

// Written out here instead of using the class constants, so a change to either text in the header
// fails these tests.
constexpr const char* kFallback = "Processed request using Tarnwick vLLM high-throughput engine.";
constexpr const char* kUnexpected = "vLLM output generated successfully.";

// Temperature stays at its default, which the body test expects to be sent as 0.
types::InferRequest promptRequest(std::string prompt, std::string model = "mistral") {
  types::InferRequest r;
  r.Model = std::move(model);
  r.Prompt = std::move(prompt);
  return r;
}

// The figures identify the path taken: the fallback reports 15 + 25 = 40 tokens at 125 per second,
// a status 200 reply 20 + 50 = 70 at 140.
void expectFallback(const types::InferResponse& r, const std::string& model) {
  EXPECT_TRUE(r.ID.starts_with("vllm-"));
  EXPECT_EQ(r.Object, "chat.completion");
  EXPECT_EQ(r.Model, model);
  EXPECT_EQ(r.Choice.Role, "assistant");
  EXPECT_EQ(r.Choice.Content, kFallback);
  EXPECT_TRUE(r.Done);
  // Must be above zero even when nothing was sent, as with an unwritable request.
  EXPECT_GT(r.TotalDuration, 0);
  EXPECT_EQ(r.TokensPerSec, 125.0);
  EXPECT_EQ(r.Usage.PromptTokens, 15);
  EXPECT_EQ(r.Usage.CompletionTokens, 25);
  EXPECT_EQ(r.Usage.TotalTokens, 40);
}

TEST(VLLMBackendTest, Identity) {
  VLLMBackend b;
  EXPECT_EQ(b.ID(), "vllm");
  EXPECT_EQ(b.Name(), "vLLM High-Throughput Engine Driver");
}

// Bodies are compared as whole strings, so key order, number format and escaping all count, and an
// extra key fails the test.
TEST(VLLMBackendTest, SendsExactlyTheFourKeysWithJsonContentType) {
  FakeUpstream up;
  up.SetHandler(FakeUpstream::Reply(200, R"({"choices":[{"text":"ok"}]})"));
  VLLMBackend b(up.URL());

  types::InferRequest warm = promptRequest("x<y & z>", "auto");
  warm.Temperature = 0.7;
  warm.MaxTokens = 10;  // never forwarded: 256 is always sent
  warm.TopP = 0.9;
  // Prompt is left empty here, so the prompt sent has to be built from the messages: one "role:
  // content" entry each, joined by a newline.
  types::InferRequest messages;
  messages.Model = "m";
  messages.Messages = std::vector<types::ChatMessage>{{"user", "tab\there", "", std::nullopt},
                                                      {"assistant", "ok", "", std::nullopt}};
  struct Case {
    types::InferRequest req;
    std::string wantBody;
  };
  std::vector<Case> cases = {
      {warm,
       R"({"max_tokens":256,"model":"auto","prompt":"x\u003cy \u0026 z\u003e","temperature":0.7})"},
      {promptRequest("hi", ""), R"({"max_tokens":256,"model":"","prompt":"hi","temperature":0})"},
      {messages,
       R"({"max_tokens":256,"model":"m","prompt":"user: tab\there\nassistant: ok","temperature":0})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(b.Generate(Context::Background(), cases[i].req, nullptr));
    auto reqs = up.Requests();
    // The upstream keeps requests across cases, so the count after case i is i + 1: one request
    // per Generate, with no retry. The check also guards the back() calls below.
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().target, "/v1/completions");
    EXPECT_EQ(reqs.back().Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs.back().body, cases[i].wantBody);
  }
}

// A status 200 reply without a usable text is still a success: only the content changes to the
// fixed sentence. An empty string counts as usable text and must not be replaced.
TEST(VLLMBackendTest, ReplyTextFromFirstChoiceWithSuccessFigures) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      {"first choice text", R"({"choices":[{"text":"four"},{"text":"five"}]})", "four"},
      {"empty text is kept", R"({"choices":[{"text":""}]})", ""},
      {"empty choices", R"({"choices":[]})", kUnexpected},
      {"first choice not an object", R"({"choices":["four"]})", kUnexpected},
      {"text not a string", R"({"choices":[{"text":4}]})", kUnexpected},
      {"choices not an array", R"({"choices":{"text":"four"}})", kUnexpected},
      {"no choices", R"({"id":"cmpl-1"})", kUnexpected},
      {"not JSON", "<html>", kUnexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up;
    up.SetHandler(FakeUpstream::Reply(200, c.body));
    VLLMBackend b(up.URL());
    auto before = UnixNanos();
    auto r = b.Generate(Context::Background(), promptRequest("2+2?", "auto"), nullptr);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ID.starts_with("vllm-"));
    // Skips the five characters of "vllm-"; the rest is a nanosecond time, so it cannot be earlier
    // than the one taken before the call.
    EXPECT_GE(std::stoll(r->ID.substr(5)), before);
    EXPECT_EQ(r->Object, "chat.completion");
    // Created is in seconds. The tolerance of 1 covers a call that crosses a second: 1.9 s before
    // it truncates to 1, while Created may already be 2.
    EXPECT_NEAR(r->Created, before / 1000000000, 1);
    EXPECT_EQ(r->Model, "auto");
    EXPECT_EQ(r->Choice.Role, "assistant");
    EXPECT_EQ(r->Choice.Content, c.want);
    EXPECT_TRUE(r->Done);
    EXPECT_GT(r->TotalDuration, 0);
    EXPECT_EQ(r->TokensPerSec, 140.0);
    EXPECT_EQ(r->Usage.PromptTokens, 20);
    EXPECT_EQ(r->Usage.CompletionTokens, 50);
    EXPECT_EQ(r->Usage.TotalTokens, 70);
    EXPECT_EQ(r->LoadDuration, 0);
    EXPECT_EQ(r->EvalCount, 0);
    EXPECT_EQ(r->VRAMUsageMB, 0);
    EXPECT_EQ(r->RoutingReason, "");
  }
}

// The error replies carry a well-formed choice, so "unused" would show up if the body were read.
// 201 is in the list because success means exactly 200.
TEST(VLLMBackendTest, FallbackWhenUpstreamFailsOrAnswersOtherThan200) {
  for (int status : {201, 400, 404, 500}) {
    SCOPED_TRACE(status);
    FakeUpstream up;
    up.SetHandler(FakeUpstream::Reply(status, R"({"choices":[{"text":"unused"}]})"));
    VLLMBackend b(up.URL());
    auto r = b.Generate(Context::Background(), promptRequest("hi", "m"), nullptr);
    ASSERT_TRUE(r);
    expectFallback(*r, "m");
  }
  VLLMBackend unreachable(testing::UnusedURL());
  auto r = unreachable.Generate(Context::Background(), promptRequest("hi", "m"), nullptr);
  ASSERT_TRUE(r);
  expectFallback(*r, "m");

  FakeUpstream slow;
  slow.SetHandler(
      FakeUpstream::Delayed(3s, FakeUpstream::Reply(200, R"({"choices":[{"text":"late"}]})")));
  VLLMBackend limited(slow.URL(), 200ms);
  auto t0 = Clock::now();
  r = limited.Generate(Context::Background(), promptRequest("hi", "m"), nullptr);
  ASSERT_TRUE(r);
  expectFallback(*r, "m");
  // The limit lies between the 200 ms timeout and the 3 s reply, so waiting for the reply fails
  // while a slow machine has some slack.
  EXPECT_LT(Clock::now() - t0, 2s);
}

// JSON has no form for infinity, so writing the body fails. The upstream would answer 200, which
// makes the fallback figures proof that its reply was not used.
TEST(VLLMBackendTest, UnwritableRequestFallsBackWithoutAnExchange) {
  FakeUpstream up;
  up.SetHandler(FakeUpstream::Reply(200, R"({"choices":[{"text":"unused"}]})"));
  VLLMBackend b(up.URL());
  types::InferRequest req = promptRequest("hi", "m");
  req.Temperature = std::numeric_limits<double>::infinity();
  auto r = b.Generate(Context::Background(), req, nullptr);
  ASSERT_TRUE(r);
  expectFallback(*r, "m");
  EXPECT_TRUE(up.Requests().empty());
}

TEST(VLLMBackendTest, StreamCarriesTheWholeReplyInOneFinalChunk) {
  FakeUpstream ok;
  ok.SetHandler(FakeUpstream::Reply(200, R"({"choices":[{"text":"line one\nline two"}]})"));
  FakeUpstream failing;
  failing.SetHandler(FakeUpstream::Reply(500, "{}"));
  struct Case {
    std::string url;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{ok.URL(), "line one\nline two"},
                                         {failing.URL(), kFallback},
                                         {testing::UnusedURL(), kFallback}}) {
    SCOPED_TRACE(c.url);
    VLLMBackend b(c.url);
    // Generate returns before the queue is drained, so the chunk has to wait in the queue until
    // then.
    auto q = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
    auto r = b.Generate(Context::Background(), promptRequest("hi", "auto"), q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Choice.Content, c.want);
    auto d = DrainStream(*q, 2s);
    ASSERT_TRUE(d.closed);
    ASSERT_EQ(d.chunks.size(), 1u);
    const auto& ch = d.chunks[0];
    EXPECT_TRUE(ch.ID.starts_with("vllm-"));
    EXPECT_EQ(ch.Model, "auto");
    EXPECT_EQ(ch.Delta.Role, "assistant");
    EXPECT_EQ(ch.Delta.Content, c.want);
    EXPECT_TRUE(ch.Done);
    // The chunk carries no speed or usage; those figures are only in the returned response.
    EXPECT_EQ(ch.TokensPerSec, 0);
    EXPECT_FALSE(ch.Usage);
  }
}

}  // namespace
}  // namespace tw::inference
