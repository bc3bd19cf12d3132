/*
 * Exercises the driver registry, the prompt text and the helpers of stream_task.h with no model or
 * upstream behind them. A stub driver supplies just an ID and a name, and the text tests walk
 * tables of inputs with their expected output. The last test runs a stream task that throws and
 * then reads its queue to the end.
 */
#include "internal/inference/backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/inference/stream_task.h"

namespace tw::inference {
namespace {

// Answers each Generate call with an empty response and leaves the stream alone, neither sending
// nor closing, so it suits tests of lookup and identity but not of streaming.
class StubBackend : public Backend {
 public:
  explicit StubBackend(std::string id, std::string name = "stub")
      : id_(std::move(id)), name_(std::move(name)) {}
  Result<types::InferResponse> Generate(const ContextPtr&, const types::InferRequest&,
                                        ChunkQueuePtr) override {
    return types::InferResponse{};
  }
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }

 private:
  std::string id_;
  std::string name_;
};

TEST(BackendRegistryTest, RefusesEmptyIDAndLeavesRegistryUnchanged) {
  BackendRegistry reg;
  auto st = reg.Register(std::make_shared<StubBackend>(""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "backend ID cannot be empty");
  EXPECT_EQ(reg.Get(""), nullptr);

  // The null check comes first in Register, before ID() would be called through the pointer.
  EXPECT_FALSE(reg.Register(nullptr));
}

TEST(BackendRegistryTest, GetFindsRegisteredAndSecondRegistrationReplacesFirst) {
  BackendRegistry reg;
  auto first = std::make_shared<StubBackend>("ollama", "first");
  auto other = std::make_shared<StubBackend>("vllm", "other");
  ASSERT_TRUE(reg.Register(first));
  ASSERT_TRUE(reg.Register(other));
  EXPECT_EQ(reg.Get("ollama"), first);
  EXPECT_EQ(reg.Get("vllm"), other);
  EXPECT_EQ(reg.Get("sglang"), nullptr);
  EXPECT_EQ(reg.Get("OLLAMA"), nullptr);  // IDs are matched exactly

  auto second = std::make_shared<StubBackend>("ollama", "second");
  ASSERT_TRUE(reg.Register(second));
  ASSERT_NE(reg.Get("ollama"), nullptr);
  EXPECT_EQ(reg.Get("ollama")->Name(), "second");
  // Replacing "ollama" must leave the entry of another ID as it was.
  EXPECT_EQ(reg.Get("vllm"), other);
  // A driver handed out before its replacement stays usable.
  EXPECT_EQ(first->Name(), "first");
}

types::ChatMessage msg(std::string role, std::string content) {
  types::ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

TEST(FormatPromptTextTest, PromptWinsOtherwiseMessagesBecomeRoleLines) {
  struct Case {
    std::string name;
    std::string prompt;
    types::OptList<types::ChatMessage> messages;
    std::string want;
  };
  std::vector<Case> cases = {
      {"prompt ignores messages", "hi", std::vector{msg("user", "a"), msg("assistant", "b")}, "hi"},
      {"system then user", "", std::vector{msg("system", "Be brief"), msg("user", "Hello")},
       "system: Be brief\nuser: Hello"},
      {"single message, no trailing line feed", "", std::vector{msg("user", "Hello")},
       "user: Hello"},
      {"empty content keeps the prefix", "", std::vector{msg("user", "")}, "user: "},
      {"absent messages", "", std::nullopt, ""},
      {"empty messages", "", std::vector<types::ChatMessage>{}, ""},
  };
  for (const auto& c : cases) {
    types::InferRequest req;
    req.Prompt = c.prompt;
    req.Messages = c.messages;
    // Set in each case though no expected text contains it, which shows that the system prompt
    // does not leak into the result.
    req.SystemPrompt = "never part of the prompt text";
    EXPECT_EQ(formatPromptText(req), c.want) << c.name;
  }
}

TEST(SplitWordsTest, SplitsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V want;
  };
  // The literal with the Unicode spaces is cut into pieces because a \x escape takes in every hex
  // digit that follows: \xA0 directly before b would be read as \xA0b.
  std::vector<Case> cases = {
      {"Hello big world", V{"Hello", "big", "world"}},
      {"  a\t\tb\n c \r\n", V{"a", "b", "c"}},
      {"", V{}},
      {" \n\t ", V{}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE2\x80\xA8"
       "d",
       V{"a", "b", "c", "d"}},                                         // NBSP, U+3000, U+2028
      {"caf\xC3\xA9 \xE2\x82\xAC", V{"caf\xC3\xA9", "\xE2\x82\xAC"}},  // other UTF-8 kept whole
  };
  for (const auto& c : cases) EXPECT_EQ(splitWords(c.text), c.want) << c.text;
}

TEST(PerSecondTest, GuardsAZeroDuration) {
  EXPECT_DOUBLE_EQ(perSecond(10, 1000000000), 10.0);
  EXPECT_DOUBLE_EQ(perSecond(3, 500000000), 6.0);
  for (int64_t nanos : {int64_t{0}, int64_t{-5}}) {
    double v = perSecond(10, nanos);
    EXPECT_TRUE(std::isfinite(v)) << nanos;
    // A zero or negative duration gives the same rate as 1 ns would: 10 * 1e9 / 1 = 1e10.
    EXPECT_DOUBLE_EQ(v, 1e10) << nanos;
  }
}

TEST(StartStreamTaskTest, ClosesTheStreamWhenTheTaskThrows) {
  auto q = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
  startStreamTask(q, [](types::ChunkQueue& queue) {
    queue.Send(types::StreamChunk{});
    throw std::runtime_error("boom");
  });
  // The deadline bounds the read loop, so a queue that was never closed makes the test fail
  // instead of hang.
  ContextPtr ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  int n = 0;
  while (q->Receive(ctx)) ++n;
  // The chunk sent before the throw is still delivered; the closed queue then ends the loop.
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(q->Drained());
}

}  // namespace
}  // namespace tw::inference
