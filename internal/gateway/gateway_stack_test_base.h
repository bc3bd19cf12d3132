#pragma once
// A test fixture base that builds the whole server component graph as tw-server's start-up does
// (ServerComponents), over a temporary directory (catalogue, audit file; see test_graph.h), with
// the gateway on top. Tests drive the route table in-process through server_->Routes().

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/server/test_graph.h"

namespace tw::gateway {

class GatewayStackTest : public ::testing::Test {
 protected:
  // Builds every component in a fresh directory named after `prefix`; `keys` are the configured
  // API keys (none: every caller passes) and `rps` the rate limit.
  void BuildStack(const std::string& prefix, std::vector<std::string> keys = {},
                  int64_t rps = 100000) {
    auto built = server::BuildTestGraph(prefix, [&](config::Config& c) {
      c.APIKeys = std::move(keys);
      c.RateLimitRPS = rps;
    });
    ASSERT_TRUE(built) << built.error().message();
    graph_ = std::move(*built);
    dir_ = graph_->dir;
    auditPath_ = dir_ / "audit.log";
    cfg_ = graph_->cfg.get();
    const server::ServerComponents& c = *graph_->components;
    auth_ = c.authenticator.get();
    limiter_ = c.rateLimiter.get();
    inspector_ = c.inspector.get();
    sched_ = c.scheduler.get();
    store_ = c.store.get();
    router_ = c.router.get();
    memory_ = c.memory.get();
    cache_ = c.cache.get();
    engine_ = c.engine.get();
    evaluator_ = c.evaluator.get();
    exporter_ = c.exporter.get();
    server_ = c.gateway.get();
  }

  void TearDown() override { graph_.reset(); }

  std::unique_ptr<server::TestGraph> graph_;
  // Views into graph_.
  std::filesystem::path dir_;
  std::filesystem::path auditPath_;
  config::Config* cfg_ = nullptr;
  auth::Authenticator* auth_ = nullptr;
  auth::RateLimiter* limiter_ = nullptr;
  runtime::HardwareInspector* inspector_ = nullptr;
  scheduler::GPUScheduler* sched_ = nullptr;
  storage::ModelStore* store_ = nullptr;
  routing::Router* router_ = nullptr;
  memory::MemoryEngine* memory_ = nullptr;
  cache::InferenceCache* cache_ = nullptr;
  inference::Engine* engine_ = nullptr;
  evaluation::BenchmarkRunner* evaluator_ = nullptr;
  telemetry::TelemetryExporter* exporter_ = nullptr;
  Server* server_ = nullptr;
};

}  // namespace tw::gateway
