/*
 * Checks the driver from its two fixed texts up to the life of the background stream writer. The
 * early tests pin the texts, the choice between them and the response fields without a queue. The
 * later ones pass a queue to Generate and watch the writer from outside: its pace, its last chunk,
 * and how it ends when the context is cancelled before, during or between sends. Since the writer
 * runs on its own, those tests wait with time limits, so a stuck writer fails a test instead of
 * hanging it.
 */
#include "internal/inference/llamacpp_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/ids.h"
#include "internal/inference/stream_task.h"
#include "tests/support/drain_stream.h"
#include "tests/support/wait.h"

namespace tw::inference {
namespace {

using namespace std::chrono_literals;
using testing::DrainStream;

types::InferRequest promptRequest(std::string prompt, std::string model = "auto") {
  types::InferRequest r;
  r.Model = std::move(model);
  r.Prompt = std::move(prompt);
  return r;
}

// Rebuilds a text with one space between words, which is what the streamed chunks should add up
// to.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The word counts 22 and 10 pinned here are the ones the figures and streaming tests below build
// on.
TEST(GenerateLlamaCppOutputTest, FixedTexts) {
  EXPECT_EQ(kLlamaCppCodeReply.size(), 160u);
  EXPECT_EQ(splitWords(kLlamaCppCodeReply).size(), 22u);
  EXPECT_EQ(kLlamaCppSentenceReply.size(), 81u);
  EXPECT_EQ(splitWords(kLlamaCppSentenceReply).size(), 10u);
  EXPECT_TRUE(kLlamaCppCodeReply.starts_with("```go\n// Accelerated"));
  EXPECT_NE(kLlamaCppCodeReply.find("\n\nimport \"fmt\"\n\nfunc main() {\n    fmt.Println("),
            std::string_view::npos);
  EXPECT_TRUE(kLlamaCppCodeReply.ends_with("}\n```"));
}

TEST(GenerateLlamaCppOutputTest, CodeBlockWhenPromptMentionsGoOrCode) {
  struct Case {
    std::string prompt;
    bool code;
  };
  // The match is on substrings, not whole words: "good", "long ago" and "an algorithm" all contain
  // "go", while the space in "G O" breaks it. The empty prompt matches nothing and gets the
  // sentence.
  std::vector<Case> cases = {
      {"Explain Quantum Computing in simple terms.", false},
      {"Solve equation: 3x + 12 = 45.", false},
      {"Write a Go function for concurrent worker pool.", true},
      {"good", true},
      {"long ago", true},
      {"an algorithm", true},
      {"Review my CODE", true},
      {"G O", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string want(c.code ? kLlamaCppCodeReply : kLlamaCppSentenceReply);
    EXPECT_EQ(generateLlamaCppOutput("any-model", c.prompt), want) << c.prompt;
    // An empty model name must give the same text, as the model plays no part in the choice.
    EXPECT_EQ(generateLlamaCppOutput("", c.prompt), want) << c.prompt;
  }
}

TEST(LlamaCppBackendTest, IdentityAndInterface) {
  LlamaCppBackend b;
  EXPECT_EQ(b.ID(), "llamacpp");
  EXPECT_EQ(b.Name(), "llama.cpp GGUF Native Driver");
}

TEST(LlamaCppBackendTest, ReplyFieldsAndFigures) {
  // `wantPromptTokens` is the byte length of the formatted prompt divided by 4 and rounded down:
  // 37 bytes give 9, 47 give 11 and 27 give 6.
  struct Case {
    std::string name;
    types::InferRequest req;
    std::string wantContent;
    int64_t wantPromptTokens;
    int64_t wantWords;
  };
  types::InferRequest messagesOnly;
  messagesOnly.Model = "tarnwick-llama3";
  messagesOnly.Messages = std::vector<types::ChatMessage>{
      {"system", "x", "", std::nullopt}, {"user", "I feel good", "", std::nullopt}};
  // "system: x\nuser: I feel good" is 27 bytes; "good" selects the code block.
  std::vector<Case> cases = {
      {"sentence, 37-byte prompt", promptRequest(std::string(37, 'a')),
       std::string(kLlamaCppSentenceReply), 9, 10},
      {"code block", promptRequest("Write a Go function for concurrent worker pool.", ""),
       std::string(kLlamaCppCodeReply), 47 / 4, 22},
      {"messages judged on the formatted prompt", messagesOnly, std::string(kLlamaCppCodeReply),
       27 / 4, 22},
  };
  LlamaCppBackend b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the call, so it is a lower bound for the time stamps checked below.
    auto before = UnixNanos();
    auto r = b.Generate(Context::Background(), c.req, nullptr);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ID.starts_with("chatcmpl-tw-"));
    // The prefix is 12 characters long; what follows it must parse as a number no smaller than the
    // clock reading taken before the call.
    EXPECT_GE(std::stoll(r->ID.substr(12)), before);
    EXPECT_EQ(r->Object, "chat.completion");
    // The clock may pass into the next second between the two readings, hence the tolerance of 1.
    EXPECT_NEAR(r->Created, before / 1000000000, 1);
    EXPECT_EQ(r->Model, c.req.Model);
    EXPECT_EQ(r->Choice.Role, "assistant");
    EXPECT_EQ(r->Choice.Content, c.wantContent);
    EXPECT_TRUE(r->Done);
    EXPECT_EQ(r->LoadDuration, 12000000);
    // The evaluation time is what the fixed load time leaves of the measured total (negative on
    // a fast call). The total is wall-clock time, so no bound on it is asserted here.
    EXPECT_EQ(r->EvalDuration, r->TotalDuration - 12000000);
    EXPECT_GE(r->TotalDuration, 0);
    EXPECT_EQ(r->PromptEvalCount, c.wantPromptTokens);
    EXPECT_EQ(r->EvalCount, c.wantWords);
    EXPECT_TRUE(std::isfinite(r->TokensPerSec));
    // Recomputed from the response's own fields, because the measured time differs from run to
    // run.
    EXPECT_DOUBLE_EQ(r->TokensPerSec, perSecond(r->EvalCount, r->TotalDuration));
    EXPECT_EQ(r->VRAMUsageMB, 5600);
    EXPECT_EQ(r->RoutingReason, "llama.cpp GGUF native backend execution");
    EXPECT_EQ(r->Usage.PromptTokens, c.wantPromptTokens);
    EXPECT_EQ(r->Usage.CompletionTokens, c.wantWords);
    EXPECT_EQ(r->Usage.TotalTokens, c.wantPromptTokens + c.wantWords);
  }
}

TEST(LlamaCppBackendTest, StreamsWordByWordAtTheFixedPaceThenCloses) {
  struct Case {
    std::string prompt;
    std::string_view reply;
  };
  for (const auto& c :
       std::vector<Case>{{"hello", kLlamaCppSentenceReply}, {"show me code", kLlamaCppCodeReply}}) {
    SCOPED_TRACE(c.prompt);
    const auto words = splitWords(c.reply);
    LlamaCppBackend b;
    auto q = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
    // Taken before Generate, so the time measured from here is no shorter than the driver's own,
    // which starts inside the call.
    auto t0 = Clock::now();
    auto r = b.Generate(Context::Background(), promptRequest(c.prompt, "m1"), q);
    auto returnedAfter = Clock::now() - t0;
    ASSERT_TRUE(r);
    // Generate does not wait for the stream: the reply is whole at once.
    EXPECT_EQ(r->Choice.Content, std::string(c.reply));
    // Sending the words takes at least 150 ms for the sentence and 330 ms for the code block, so
    // returning sooner shows that the pauses run elsewhere.
    EXPECT_LT(returnedAfter, 15ms * words.size());

    auto d = DrainStream(*q);
    auto streamedFor = Clock::now() - t0;
    ASSERT_TRUE(d.closed);
    // One chunk per word plus the final one: 11 for the sentence, 23 for the code block.
    ASSERT_EQ(d.chunks.size(), words.size() + 1);
    std::string joined;
    for (size_t i = 0; i < words.size(); ++i) {
      const auto& ch = d.chunks[i];
      EXPECT_EQ(ch.ID, r->ID);
      EXPECT_EQ(ch.Model, "m1");
      EXPECT_EQ(ch.Delta.Role, "assistant");
      EXPECT_EQ(ch.Delta.Content, (i == 0 ? "" : " ") + words[i]);
      EXPECT_FALSE(ch.Done);
      // The speed belongs to the final chunk alone; word chunks leave it at zero.
      EXPECT_EQ(ch.TokensPerSec, 0);
      EXPECT_FALSE(ch.Usage);
      joined += ch.Delta.Content;
    }
    // Line breaks and indentation do not survive streaming.
    EXPECT_EQ(joined, joinWords(words));

    const auto& last = d.chunks.back();
    EXPECT_EQ(last.ID, r->ID);
    EXPECT_EQ(last.Model, "m1");
    EXPECT_TRUE(last.Done);
    // The final chunk carries no text, so a reader that appends every delta still ends up with
    // just the words.
    EXPECT_EQ(last.Delta.Role, "");
    EXPECT_EQ(last.Delta.Content, "");
    EXPECT_FALSE(last.Usage);
    // One 15 ms pause after every word bounds the speed from above.
    EXPECT_GE(streamedFor, 15ms * words.size());
    EXPECT_GT(last.TokensPerSec, 0);
    // 10 words in at least 0.150 s, or 22 in at least 0.330 s, give at most 66.67 per second; the
    // 0.01 allows for rounding.
    EXPECT_LE(last.TokensPerSec, 1000.0 / 15.0 + 0.01);
  }
}

TEST(LlamaCppBackendTest, CancelledContextEndsTheStreamWithoutAFinalChunk) {
  LlamaCppBackend b;
  auto ctx = Context::WithCancel(Context::Background());
  auto q = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
  ASSERT_TRUE(b.Generate(ctx, promptRequest("code"), q));

  // A separate context for the reads: it limits a stalled test to 5 s and is not affected by
  // cancelling `ctx`.
  auto wait = Context::WithTimeout(Context::Background(), 5s);
  std::vector<types::StreamChunk> got;
  // Two of the 22 words are read first, so the cancellation lands in the middle of the stream.
  for (int i = 0; i < 2; ++i) {
    auto ch = q->Receive(wait);
    ASSERT_TRUE(ch);
    got.push_back(*ch);
  }
  ctx->Cancel();
  auto rest = DrainStream(*q, 2s);
  ASSERT_TRUE(rest.closed);
  // At most the chunk in progress follows the cancellation, never the remaining 20 words.
  EXPECT_LE(rest.chunks.size(), 1u);
  // A stream that was cut off must not look complete, so whatever still arrives may not be marked
  // done.
  for (const auto& ch : rest.chunks) EXPECT_FALSE(ch.Done);
}

TEST(LlamaCppBackendTest, AlreadyCancelledContextClosesTheStreamAtOnce) {
  LlamaCppBackend b;
  auto ctx = Context::WithCancel(Context::Background());
  // Cancelled before the call: the writer checks the context ahead of its first chunk, so the
  // queue closes empty, while the returned reply is composed without consulting the context and is
  // whole.
  ctx->Cancel();
  auto q = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
  auto r = b.Generate(ctx, promptRequest("hello"), q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Choice.Content, std::string(kLlamaCppSentenceReply));
  auto d = DrainStream(*q, 2s);
  EXPECT_TRUE(d.closed);
  EXPECT_TRUE(d.chunks.empty());
}

TEST(LlamaCppBackendTest, ProducerBlockedOnAFullStreamEndsWhenTheClientGoesAway) {
  LlamaCppBackend b;
  auto ctx = Context::WithCancel(Context::Background());
  auto q = std::make_shared<types::ChunkQueue>(1);  // nobody reads: the second send waits
  ASSERT_TRUE(b.Generate(ctx, promptRequest("hello"), q));
  // The first word fills the queue; after its 15 ms pause the writer tries the second and has to
  // wait for room.
  ASSERT_TRUE(testing::WaitUntil([&] { return q->Size() == 1u; }, 2s));
  EXPECT_EQ(q->Size(), 1u);
  EXPECT_FALSE(q->Closed());

  ctx->Cancel();
  // Nothing is ever read, so only the cancelled context can release the waiting send and let the
  // queue close.
  EXPECT_TRUE(testing::WaitUntil([&] { return q->Closed(); }, 2s));
}

TEST(LlamaCppBackendTest, StreamTaskKeepsTheQueueAliveAndReleasesItWhenDone) {
  LlamaCppBackend b;
  // A weak pointer sees whether the queue still exists without keeping it alive itself.
  std::weak_ptr<types::ChunkQueue> weak;
  {
    auto q = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
    weak = q;
    ASSERT_TRUE(b.Generate(Context::Background(), promptRequest("hello"), q));
  }  // the caller lets go at once; the writer still holds the queue
  // The ten words take at least 150 ms to send, so the writer should still be at work here.
  EXPECT_FALSE(weak.expired());
  // The writer ends and drops its reference.
  EXPECT_TRUE(testing::WaitUntil([&] { return weak.expired(); }, 5s));
}

}  // namespace
}  // namespace tw::inference
