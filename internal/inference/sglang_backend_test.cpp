/*
 * Checks the fixed reply both as a returned response and as a stream, using a real queue but no
 * server. The first test passes a null queue and looks at each response field; the second compares
 * the streamed chunk with the response of the same call.
 */
#include "internal/inference/sglang_backend.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/ids.h"
#include "tests/support/drain_stream.h"
#include "tests/support/raw_http.h"

namespace tw::inference {
namespace {

// Spelled out again instead of reusing kReplyText, so an accidental change of that constant makes
// the tests fail.
constexpr const char* kReply =
    "Processed request using Tarnwick SGLang structured inference backend.";

TEST(SGLangBackendTest, FixedAnswerWithoutAnyExchange) {
  SGLangBackend b(testing::UnusedURL());
  EXPECT_EQ(b.ID(), "sglang");
  EXPECT_EQ(b.Name(), "SGLang Structured Inference Driver");
  EXPECT_EQ(SGLangBackend().endpoint(), "http://localhost:30000");

  types::InferRequest req;
  req.Model = "auto";
  req.Prompt = "anything";
  auto before = UnixNanos();
  auto r = b.Generate(Context::Background(), req, nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ID.starts_with("sglang-"));
  // Skips the seven characters of "sglang-"; the rest must parse as a number no smaller than the
  // clock reading taken before the call.
  EXPECT_GE(std::stoll(r->ID.substr(7)), before);
  EXPECT_EQ(r->Object, "chat.completion");
  // The second may tick over between the two clock readings, hence the tolerance of 1.
  EXPECT_NEAR(r->Created, before / 1000000000, 1);
  EXPECT_EQ(r->Model, "auto");
  EXPECT_EQ(r->Choice.Role, "assistant");
  EXPECT_EQ(r->Choice.Content, kReply);
  EXPECT_TRUE(r->Done);
  EXPECT_GE(r->TotalDuration, 0);
  EXPECT_EQ(r->TokensPerSec, 110.0);
  EXPECT_EQ(r->Usage.PromptTokens, 15);
  EXPECT_EQ(r->Usage.CompletionTokens, 25);
  EXPECT_EQ(r->Usage.TotalTokens, 40);
  EXPECT_EQ(r->LoadDuration, 0);
  EXPECT_EQ(r->VRAMUsageMB, 0);
  EXPECT_EQ(r->RoutingReason, "");
}

TEST(SGLangBackendTest, StreamIsOneFinalChunkWithTheReplyID) {
  SGLangBackend b;
  types::InferRequest req;
  req.Model = "m";
  auto q = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
  auto r = b.Generate(Context::Background(), req, q);
  ASSERT_TRUE(r);
  // The chunk is written by another thread and may not be there yet when Generate returns, so the
  // test waits up to two seconds for the queue to close.
  auto d = testing::DrainStream(*q, std::chrono::seconds(2));
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(d.chunks.size(), 1u);
  EXPECT_EQ(d.chunks[0].ID, r->ID);
  EXPECT_EQ(d.chunks[0].Model, "m");
  EXPECT_EQ(d.chunks[0].Delta.Role, "assistant");
  EXPECT_EQ(d.chunks[0].Delta.Content, kReply);
  EXPECT_TRUE(d.chunks[0].Done);
  // The speed and usage figures belong to the response only; the chunk keeps its defaults.
  EXPECT_EQ(d.chunks[0].TokensPerSec, 0);
  EXPECT_FALSE(d.chunks[0].Usage);
}

}  // namespace
}  // namespace tw::inference
