#pragma once
// A test fixture base that builds the whole server component graph, as tw-server's start-up does,
// over a temporary directory (catalogue, audit file), with the gateway on top. Tests drive the
// route table in-process through server_->Router().

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/auth/authenticator.h"
#include "internal/auth/rate_limiter.h"
#include "internal/cache/inference_cache.h"
#include "internal/config/config.h"
#include "internal/evaluation/benchmark_runner.h"
#include "internal/gateway/server.h"
#include "internal/inference/engine.h"
#include "internal/memory/memory_engine.h"
#include "internal/routing/router.h"
#include "internal/runtime/hardware_inspector.h"
#include "internal/scheduler/gpu_scheduler.h"
#include "internal/storage/model_store.h"
#include "internal/telemetry/telemetry_exporter.h"

namespace tw::gateway {

class GatewayStackTest : public ::testing::Test {
 protected:
  // Builds every component in a fresh directory named after `prefix`; `keys` are the configured
  // API keys (none: every caller passes) and `rps` the rate limit.
  void BuildStack(const std::string& prefix, std::vector<std::string> keys = {},
                  int64_t rps = 100000) {
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auditPath_ = dir_ / "audit.log";
    cfg_ = config::DefaultConfig();
    cfg_->APIKeys = keys;
    auth_ = auth::NewAuthenticator(keys, "", auditPath_.string());
    limiter_ = std::make_unique<auth::RateLimiter>(rps);
    inspector_ = runtime::NewHardwareInspector();
    sched_ = scheduler::NewGPUScheduler(*inspector_, 3);
    auto store = storage::NewModelStore((dir_ / "models").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    router_ = routing::NewRouter(*store_);
    memory_ = memory::NewMemoryEngine();
    cache_ = cache::NewInferenceCache();
    engine_ = inference::NewEngine(*store_, *router_, *sched_, *memory_, *cache_);
    evaluator_ = std::make_unique<evaluation::BenchmarkRunner>(*engine_);
    exporter_ = std::make_unique<telemetry::TelemetryExporter>(*inspector_, *sched_);
    server_ = NewServer(*cfg_, *auth_, *limiter_, *store_, *inspector_, *sched_, *engine_,
                        *evaluator_, *exporter_);
  }

  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::filesystem::path auditPath_;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<auth::Authenticator> auth_;
  std::unique_ptr<auth::RateLimiter> limiter_;
  std::unique_ptr<runtime::HardwareInspector> inspector_;
  std::unique_ptr<scheduler::GPUScheduler> sched_;
  std::unique_ptr<storage::ModelStore> store_;
  std::unique_ptr<routing::Router> router_;
  std::unique_ptr<memory::MemoryEngine> memory_;
  std::unique_ptr<cache::InferenceCache> cache_;
  std::unique_ptr<inference::Engine> engine_;
  std::unique_ptr<evaluation::BenchmarkRunner> evaluator_;
  std::unique_ptr<telemetry::TelemetryExporter> exporter_;
  std::unique_ptr<Server> server_;
};

}  // namespace tw::gateway
