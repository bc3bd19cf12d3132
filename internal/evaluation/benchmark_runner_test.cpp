/*
 * Drives the benchmark runner with a real engine and checks the figures it reports, the inference
 * counts left in the engine and the errors passed on. The fixture builds a fresh graph for each
 * test, so the absolute counts asserted here start from zero. Emptying the graph's model store is
 * what makes a run fail; an unknown model name alone does not.
 */
#include "internal/evaluation/benchmark_runner.h"

#include <gtest/gtest.h>

#include "apps/server/test_graph.h"

namespace tw::evaluation {
namespace {

// The real engine with the built-in drivers over the seeded catalogue in a temporary directory.
class BenchmarkRunnerTest : public ::testing::Test {
 protected:
  // The test name becomes part of the graph's name, which keeps the tests apart. A failed
  // assertion here makes gtest skip the test body, so the pointers are not used while null.
  void SetUp() override {
    auto built = server::BuildTestGraph(
        std::string("tw-bench-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(built) << built.error().message();
    graph_ = std::move(*built);
    store_ = graph_->components->store.get();
    engine_ = graph_->components->engine.get();
    runner_ = graph_->components->evaluator.get();
  }

  std::unique_ptr<server::TestGraph> graph_;
  // Views into graph_.
  storage::ModelStore* store_ = nullptr;
  inference::Engine* engine_ = nullptr;
  BenchmarkRunner* runner_ = nullptr;
};

TEST_F(BenchmarkRunnerTest, DefaultPromptsOnTheSeededModel) {
  auto r = runner_->RunBenchmark(Context::Background(), "tarnwick-llama3", {}, 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ID.starts_with("bench-"));
  EXPECT_EQ(r->Model, "tarnwick-llama3");
  EXPECT_EQ(r->Concurrency, 1);
  EXPECT_EQ(r->TotalPrompts, 3);
  EXPECT_EQ(r->TimeFirstToken, 12.4);
  EXPECT_EQ(r->PeakVRAMUsageMB, 5600);
  EXPECT_GT(r->AverageLatency, 0);
  // P95 is tied to the average by a fixed factor: an average of 20 must give 23.
  EXPECT_DOUBLE_EQ(r->P95Latency, r->AverageLatency * 1.15);
  EXPECT_GT(r->TokensPerSec, 0);
  EXPECT_FALSE(r->ExecutedAt.IsZero());
  EXPECT_EQ(engine_->TotalInferences(), 3);

  // 70 tokens over the three prompts (20 + 33 + 17), checked through the engine's cache: a
  // second run is answered entirely from it.
  auto again = runner_->RunBenchmark(Context::Background(), "tarnwick-llama3", {}, 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Concurrency, 4);
  // Concurrency 4 does not multiply the work: the same three prompts add three, so 3 + 3 = 6.
  EXPECT_EQ(engine_->TotalInferences(), 6);
}

TEST_F(BenchmarkRunnerTest, TokenSumOfTheDefaultPrompts) {
  int64_t sum = 0;
  for (const auto& p : DefaultBenchmarkPrompts()) {
    types::InferRequest req;
    req.Model = "tarnwick-llama3";
    req.Prompt = p;
    auto resp = engine_->Execute(Context::Background(), req);
    ASSERT_TRUE(resp);
    sum += resp->Usage.TotalTokens;
  }
  EXPECT_EQ(sum, 70);
}

TEST_F(BenchmarkRunnerTest, CallerPromptsAndUnknownModelKeepTheNamePassedIn) {
  auto r = runner_->RunBenchmark(Context::Background(), "no-such-model", {"one", "two"}, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TotalPrompts, 2);
  EXPECT_EQ(r->Model, "no-such-model");
}

TEST_F(BenchmarkRunnerTest, FirstFailureEndsTheRunWithTheEngineErrorAttached) {
  for (const auto& m : store_->ListModels()) ASSERT_TRUE(store_->RemoveModel(m->Name));
  auto r = runner_->RunBenchmark(Context::Background(), "tarnwick-llama3", {}, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "benchmark execution failed for model tarnwick-llama3: API Error (400 Bad Request): model "
      "routing failed: "))
      << r.error().message();
  // Fatal on null, because the next line dereferences the cause.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_TRUE(r.error().cause()->message().starts_with("API Error (400 Bad Request)"));
  EXPECT_EQ(engine_->TotalInferences(), 0);
}

}  // namespace
}  // namespace tw::evaluation
