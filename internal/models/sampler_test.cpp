#include "internal/models/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tw::models {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

SamplingParams Sampled(double temperature = 1.0) {
  SamplingParams p;
  p.temperature = temperature;
  p.topK = 0;
  p.seed = 7;
  return p;
}

TEST(SamplerTest, GreedyTakesTheLargestLogitLowestIdOnTies) {
  struct Case {
    std::vector<float> logits;
    int32_t expected;
  };
  const Case cases[] = {
      {{0.1f, 3.0f, -1.0f, 2.9f}, 1},
      {{-5.0f, -4.0f, -4.0f}, 1},
      {{2.0f, 2.0f}, 0},
      {{kNaN, 1.0f, kNaN}, 1},
      {{-kInf, -kInf, -kInf}, 0},
      {{1.0f, kInf, kInf}, 1},
      {{7.0f}, 0},
      // Long enough for the vector pass: a NaN first, ties inside it, the largest in the tail
      // only, signed zeros, nothing but NaNs.
      {{kNaN, 1, 2, 3, 4, 5, 6, 7, 9, 9, 0, 1, 2, 3, 4, 5, 6, 9, 1, 2}, 8},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, 16},
      {{-1, -1, -1, -0.0f, -1, -1, -1, -1, -1, -1, 0.0f, -1, -1, -1, -1, -1}, 3},
      {std::vector<float>(16, kNaN), 0},
  };
  for (const Case& c : cases) {
    SamplingParams p;  // temperature 0
    p.topK = 1000;
    p.topP = 0.1;
    Sampler s(p);
    std::vector<float> logits = c.logits;
    EXPECT_EQ(s.Sample(logits, {}), c.expected);
    EXPECT_EQ(LargestLogit(c.logits), c.expected);
  }
  std::vector<float> none;
  EXPECT_EQ(Sampler(SamplingParams{}).Sample(none, {}), -1);
}

// Probabilities 0.4, 0.3, 0.2 and 0.1 on ids 2, 0, 3 and 1.
std::vector<float> FourTokens() {
  return {std::log(0.3f), std::log(0.1f), std::log(0.4f), std::log(0.2f)};
}

TEST(SamplerTest, EachCutKeepsTheExpectedTokens) {
  struct Case {
    const char* name;
    SamplingParams params;
    std::vector<TokenProbability> expected;
  };
  auto with = [](auto set) {
    SamplingParams p = Sampled();
    set(p);
    return p;
  };
  const Case cases[] = {
      {"no cut", Sampled(), {{2, 0.4}, {0, 0.3}, {3, 0.2}, {1, 0.1}}},
      {"top_k 2", with([](SamplingParams& p) { p.topK = 2; }), {{2, 4.0 / 7}, {0, 3.0 / 7}}},
      {"top_k 1", with([](SamplingParams& p) { p.topK = 1; }), {{2, 1.0}}},
      {"top_k beyond the vocabulary",
       with([](SamplingParams& p) { p.topK = 50; }),
       {{2, 0.4}, {0, 0.3}, {3, 0.2}, {1, 0.1}}},
      {"top_p 0.65", with([](SamplingParams& p) { p.topP = 0.65; }), {{2, 4.0 / 7}, {0, 3.0 / 7}}},
      {"top_p 0.75",
       with([](SamplingParams& p) { p.topP = 0.75; }),
       {{2, 4.0 / 9}, {0, 3.0 / 9}, {3, 2.0 / 9}}},
      {"top_p 0.3", with([](SamplingParams& p) { p.topP = 0.3; }), {{2, 1.0}}},
      {"top_p 0", with([](SamplingParams& p) { p.topP = 0; }), {{2, 1.0}}},
      {"min_p 0.6", with([](SamplingParams& p) { p.minP = 0.6; }), {{2, 4.0 / 7}, {0, 3.0 / 7}}},
      {"min_p 0.2",
       with([](SamplingParams& p) { p.minP = 0.2; }),
       {{2, 0.4}, {0, 0.3}, {3, 0.2}, {1, 0.1}}},
      // top_p applies to what top_k left: 4/7 alone reaches 0.5.
      {"top_k 2 then top_p 0.5",
       with([](SamplingParams& p) {
         p.topK = 2;
         p.topP = 0.5;
       }),
       {{2, 1.0}}},
      {"top_p 0.85 then min_p 0.4",
       with([](SamplingParams& p) {
         p.topP = 0.85;
         p.minP = 0.4;
       }),
       {{2, 4.0 / 9}, {0, 3.0 / 9}, {3, 2.0 / 9}}},
      // Temperature 2 takes the square root of each probability.
      {"temperature 2",
       with([](SamplingParams& p) { p.temperature = 2; }),
       {{2, std::sqrt(0.4)}, {0, std::sqrt(0.3)}, {3, std::sqrt(0.2)}, {1, std::sqrt(0.1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sampler s(c.params);
    std::vector<float> logits = FourTokens();
    const std::span<const TokenProbability> got = s.Distribution(logits, {});
    ASSERT_EQ(got.size(), c.expected.size());
    double total = 0;
    for (const TokenProbability& t : c.expected) total += t.probability;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.expected[i].id) << i;
      EXPECT_NEAR(got[i].probability, c.expected[i].probability / total, 1e-6) << i;
    }
  }
}

TEST(SamplerTest, CutsOnTiesKeepTheLowerIds) {
  SamplingParams p = Sampled();
  p.topK = 2;
  Sampler s(p);
  std::vector<float> logits = {1, 2, 0, 2, 2};
  const std::span<const TokenProbability> got = s.Distribution(logits, {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 1);
  EXPECT_EQ(got[1].id, 3);
}

TEST(SamplerTest, DrawsFollowTheProbabilities) {
  Sampler s(Sampled());
  int counts[2] = {0, 0};
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    std::vector<float> logits = {std::log(0.25f), std::log(0.75f)};
    const int32_t id = s.Sample(logits, {});
    ASSERT_TRUE(id == 0 || id == 1);
    ++counts[id];
  }
  EXPECT_NEAR(static_cast<double>(counts[1]) / kDraws, 0.75, 0.01);
  // -inf and NaN logits are never drawn.
  for (int i = 0; i < 1000; ++i) {
    std::vector<float> logits = {-kInf, 0.0f, kNaN, 0.0f};
    const int32_t id = s.Sample(logits, {});
    ASSERT_TRUE(id == 1 || id == 3) << id;
  }
}

std::vector<int32_t> Generate(SamplingParams p, int steps) {
  Sampler s(p);
  std::vector<int32_t> out;
  for (int step = 0; step < steps; ++step) {
    std::vector<float> logits(50);
    for (size_t i = 0; i < logits.size(); ++i) {
      logits[i] = static_cast<float>(std::sin(static_cast<double>(i * 7 + step)));
    }
    out.push_back(s.Sample(logits, out));
  }
  return out;
}

TEST(SamplerTest, TheSeedFixesTheTokens) {
  SamplingParams p = Sampled(0.8);
  p.topK = 40;
  p.topP = 0.95;
  p.repetitionPenalty = 1.1;
  p.seed = 42;
  const std::vector<int32_t> first = Generate(p, 64);
  EXPECT_EQ(Generate(p, 64), first);
  // The same on every platform and library: the PRNG and the exponential are the sampler's own.
  EXPECT_EQ(std::vector<int32_t>(first.begin(), first.begin() + 12),
            (std::vector<int32_t>{11, 44, 27, 22, 20, 20, 45, 8, 7, 6, 22, 40}));
  p.seed = 43;
  EXPECT_NE(Generate(p, 64), first);
}

TEST(SamplerTest, RngIsUniform) {
  Rng rng(1);
  double sum = 0;
  for (int i = 0; i < 100000; ++i) {
    const double u = rng.NextDouble();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    sum += u;
  }
  EXPECT_NEAR(sum / 100000, 0.5, 0.005);
  EXPECT_NE(Rng(1).Next(), Rng(2).Next());
}

TEST(SamplerTest, PenaltyArithmetic) {
  struct Case {
    const char* name;
    int repeatLastN;
    std::vector<float> expected;
  };
  // History 2 | 0 1 1 4 (and ids outside the vocabulary); repetition 2, frequency 0.5,
  // presence 0.25.
  const Case cases[] = {
      // id 0: 2/2 - 0.5 - 0.25; id 1: -2*2 - 2*0.5 - 0.25; id 4: 3/2 - 0.5 - 0.25.
      {"last 6", 6, {0.25f, -5.25f, 1.0f, 0.5f, 0.75f}},
      // id 2 too: 1/2 - 0.5 - 0.25.
      {"all", -1, {0.25f, -5.25f, -0.25f, 0.5f, 0.75f}},
      {"none", 0, {2.0f, -2.0f, 1.0f, 0.5f, 3.0f}},
  };
  const std::vector<int32_t> history = {2, 0, 1, -1, 1, 99, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamplingParams p;
    p.repetitionPenalty = 2;
    p.frequencyPenalty = 0.5;
    p.presencePenalty = 0.25;
    p.repeatLastN = c.repeatLastN;
    Sampler s(p);
    std::vector<float> logits = {2.0f, -2.0f, 1.0f, 0.5f, 3.0f};
    s.ApplyPenalties(logits, history);
    for (size_t i = 0; i < logits.size(); ++i) EXPECT_FLOAT_EQ(logits[i], c.expected[i]) << i;
  }
}

// Penalties shape the greedy choice too: a requested penalty is never ignored.
TEST(SamplerTest, PenaltiesApplyAtTemperatureZero) {
  SamplingParams p;
  p.repetitionPenalty = 1.1;
  Sampler s(p);
  std::vector<float> logits = {3.0f, 2.9f};
  const std::vector<int32_t> history = {0};
  EXPECT_EQ(s.Sample(logits, history), 1);
}

TEST(SamplerTest, DeterministicExpMatchesExp) {
  for (double x = -60; x <= 60; x += 0.0137) {
    const double want = std::exp(x);
    EXPECT_NEAR(DeterministicExp(x), want, want * 1e-15) << x;
  }
  EXPECT_EQ(DeterministicExp(0), 1.0);
  EXPECT_EQ(DeterministicExp(-std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_EQ(DeterministicExp(-800), 0.0);
  EXPECT_NEAR(DeterministicExp(-700), std::exp(-700), std::exp(-700) * 1e-15);
}

}  // namespace
}  // namespace tw::models
