#include "internal/models/generation.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/base/context.h"
#include "internal/models/tiny_model_test_util.h"

namespace tw::models {
namespace {

using testing::BuildTinyModel;
using testing::LoadTiny;
using testing::ReferenceLogits;
using testing::TinyConfig;
using testing::TinyModel;

const std::vector<int32_t> kPrompt = {1, 17, 250, 3, 3, 99, 318, 42};

GenerationOptions Opts(int64_t maxTokens, std::vector<int32_t> endIds = {}) {
  GenerationOptions o;
  o.maxTokens = maxTokens;
  o.endIds = std::move(endIds);
  return o;
}

struct Outcome {
  std::vector<int32_t> tokens;
  FinishReason finish = FinishReason::Running;
};

Outcome RunAlone(Generation& g, kernels::ComputePool& pool) {
  ForwardScratch scratch;
  Outcome r;
  for (int i = 0; i < 1000 && !g.finished(); ++i) {
    auto t = g.Step(pool, scratch);
    EXPECT_TRUE(t.has_value());
    if (t && *t) r.tokens.push_back(**t);
  }
  r.finish = g.finishReason();
  return r;
}

class GenerationTest : public ::testing::Test {
 protected:
  GenerationTest() : m_(BuildTinyModel(TinyConfig{})), model_(LoadTiny(m_)), pool_(2) {}

  Generation Start(GenerationOptions o, std::vector<int32_t> prompt = kPrompt) {
    auto g = Generation::Start(model_, std::move(prompt), std::move(o));
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
    return std::move(*g);
  }

  TinyModel m_;
  std::shared_ptr<DecoderModel> model_;
  kernels::ComputePool pool_;
};

// Greedy tokens are the argmax of the reference's logits over the whole sequence so far.
TEST_F(GenerationTest, GreedyFollowsTheReference) {
  Generation g = Start([] {
    auto o = Opts(6);
    o.cacheType = KVCacheType::F32;
    return o;
  }());
  const Outcome r = RunAlone(g, pool_);
  ASSERT_EQ(r.tokens.size(), 6u);
  EXPECT_EQ(r.finish, FinishReason::Length);
  std::vector<int32_t> seq = kPrompt;
  for (const int32_t got : r.tokens) {
    const auto logits = ReferenceLogits(m_, seq);
    const auto vocab = static_cast<size_t>(m_.params.vocab);
    const std::span<const float> last(logits.data() + logits.size() - vocab, vocab);
    EXPECT_EQ(got, GreedyToken(last));
    seq.push_back(got);
  }
  EXPECT_EQ(g.tokens(), seq);
  EXPECT_EQ(g.generatedTokens(), 6);
  // The last token is yielded but not yet fed.
  EXPECT_EQ(g.cache().size(), static_cast<int64_t>(seq.size()) - 1);
}

TEST_F(GenerationTest, StopsAtEndIdsMaxTokensAndTheContext) {
  const Outcome unbounded = [&] {
    Generation g = Start(Opts(8));
    return RunAlone(g, pool_);
  }();
  ASSERT_EQ(unbounded.tokens.size(), 8u);
  {
    // The third token as an end id: two tokens, and the end id itself not yielded.
    Generation g = Start(Opts(8, {999, unbounded.tokens[2]}));
    const Outcome r = RunAlone(g, pool_);
    EXPECT_EQ(r.finish, FinishReason::EndOfGeneration);
    // An earlier token equal to the end id ends it there.
    const auto first =
        std::find(unbounded.tokens.begin(), unbounded.tokens.end(), unbounded.tokens[2]);
    EXPECT_EQ(r.tokens, std::vector<int32_t>(unbounded.tokens.begin(), first));
  }
  {
    // Without maxTokens: until the context (96) is full.
    Generation g = Start(GenerationOptions{});
    const Outcome r = RunAlone(g, pool_);
    EXPECT_EQ(r.finish, FinishReason::Length);
    EXPECT_EQ(r.tokens.size(), 96u - kPrompt.size());
    EXPECT_EQ(std::vector<int32_t>(r.tokens.begin(), r.tokens.begin() + 8), unbounded.tokens);
  }
  {
    // A prompt filling the context gets one token.
    Generation g = Start(Opts(5), std::vector<int32_t>(96, 3));
    EXPECT_EQ(RunAlone(g, pool_).tokens.size(), 1u);
  }
}

TEST_F(GenerationTest, CancellationStopsBeforeTheNextStep) {
  ForwardScratch scratch;
  {
    Generation g = Start(Opts(8));
    ASSERT_TRUE(g.Step(pool_, scratch).value().has_value());
    ASSERT_TRUE(g.Step(pool_, scratch).value().has_value());
    g.Cancel();
    const int64_t fed = g.cache().size();
    EXPECT_FALSE(g.Step(pool_, scratch).value().has_value());
    EXPECT_EQ(g.finishReason(), FinishReason::Cancelled);
    EXPECT_EQ(g.generatedTokens(), 2);
    EXPECT_EQ(g.cache().size(), fed);  // no step ran
  }
  {
    const ContextPtr ctx = Context::WithCancel(Context::Background());
    Generation g = Start([&] {
      auto o = Opts(8);
      o.context = ctx;
      return o;
    }());
    ASSERT_TRUE(g.Step(pool_, scratch).value().has_value());
    ctx->Cancel();
    EXPECT_FALSE(g.Step(pool_, scratch).value().has_value());
    EXPECT_EQ(g.finishReason(), FinishReason::Cancelled);
    EXPECT_EQ(g.generatedTokens(), 1);
  }
}

TEST_F(GenerationTest, RefusesBadPrompts) {
  struct Case {
    std::vector<int32_t> prompt;
    int64_t maxTokens;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, 0, "the prompt holds no tokens"},
      {std::vector<int32_t>(97, 1), 0, "prompt is too long: 97 tokens, the context is 96"},
      {{1, -2}, 0, "prompt token id -2 is not in [0, 320)"},
      {{1, 320}, 0, "prompt token id 320 is not in [0, 320)"},
      {{1, 2}, -1, "max tokens -1 is negative"},
  };
  for (const Case& c : cases) {
    const auto g = Generation::Start(model_, c.prompt, Opts(c.maxTokens));
    ASSERT_FALSE(g.has_value()) << c.error;
    EXPECT_EQ(g.error().message(), c.error);
  }
}

// Starting from a fork of an earlier run's cache gives the cold run's tokens.
TEST_F(GenerationTest, PrefixGivesTheColdTokens) {
  Generation first = Start(Opts(4));
  const Outcome a = RunAlone(first, pool_);
  std::vector<int32_t> prompt = first.tokens();
  prompt.push_back(5);
  const KVCache prefix = first.TakeCache();

  Generation cold = Start(Opts(5), prompt);
  const Outcome want = RunAlone(cold, pool_);
  auto warm = Generation::Start(model_, prompt, Opts(5), prefix.Fork(prefix.size()));
  ASSERT_TRUE(warm.has_value());
  EXPECT_EQ(warm->reusedTokens(), prefix.size());
  EXPECT_EQ(RunAlone(*warm, pool_).tokens, want.tokens);

  const auto whole = Generation::Start(model_, kPrompt, GenerationOptions{}, prefix.Fork(8));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "the prefix covers the whole prompt");
  (void)a;
}

}  // namespace
}  // namespace tw::models
