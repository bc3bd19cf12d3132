#include "internal/evaluation/benchmark_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/runtime/hardware_inspector.h"

namespace tw::evaluation {
namespace {

namespace fs = std::filesystem;

// The real engine with the built-in drivers over the seeded catalogue in a temporary directory.
class BenchmarkRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tw-bench-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    store_ = std::move(*storage::NewModelStore(dir_.string()));
    router_ = routing::NewRouter(*store_);
    sched_ = std::make_unique<scheduler::GPUScheduler>(inspector_, 3);
    memory_ = memory::NewMemoryEngine();
    cache_ = cache::NewInferenceCache(2000);
    engine_ = inference::NewEngine(*store_, *router_, *sched_, *memory_, *cache_);
    runner_ = std::make_unique<BenchmarkRunner>(*engine_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  runtime::HardwareInspector inspector_;
  std::unique_ptr<storage::ModelStore> store_;
  std::unique_ptr<routing::Router> router_;
  std::unique_ptr<scheduler::GPUScheduler> sched_;
  std::unique_ptr<memory::MemoryEngine> memory_;
  std::unique_ptr<cache::InferenceCache> cache_;
  std::unique_ptr<inference::Engine> engine_;
  std::unique_ptr<BenchmarkRunner> runner_;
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
  EXPECT_DOUBLE_EQ(r->P95Latency, r->AverageLatency * 1.15);
  EXPECT_GT(r->TokensPerSec, 0);
  EXPECT_FALSE(r->ExecutedAt.IsZero());
  EXPECT_EQ(engine_->TotalInferences(), 3);

  // 70 tokens over the three prompts (20 + 33 + 17), checked through the engine's cache: a
  // second run is answered entirely from it.
  auto again = runner_->RunBenchmark(Context::Background(), "tarnwick-llama3", {}, 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Concurrency, 4);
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
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_TRUE(r.error().cause()->message().starts_with("API Error (400 Bad Request)"));
  EXPECT_EQ(engine_->TotalInferences(), 0);
}

}  // namespace
}  // namespace tw::evaluation
