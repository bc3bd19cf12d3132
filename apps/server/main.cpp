// tw-server: parses the command line, loads the configuration, builds each server component once
// in start-up order, wires them together by reference and serves until the listener fails.
// Components live for the whole process and are never released.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/server/server_flags.h"
#include "internal/auth/authenticator.h"
#include "internal/auth/rate_limiter.h"
#include "internal/base/logger.h"
#include "internal/cache/inference_cache.h"
#include "internal/config/config.h"
#include "internal/evaluation/benchmark_runner.h"
#include "internal/gateway/server.h"
#include "internal/inference/engine.h"
#include "internal/memory/memory_engine.h"
#include "internal/plugins/plugin_registry.h"
#include "internal/plugins/telemetry_plugin.h"
#include "internal/routing/router.h"
#include "internal/runtime/hardware_inspector.h"
#include "internal/scheduler/gpu_scheduler.h"
#include "internal/storage/model_store.h"
#include "internal/telemetry/telemetry_exporter.h"

int main(int argc, char** argv) {
  using namespace tw;
  // A client that hangs up must not end the process through a failed write.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = server::ParseServerFlags(argc > 0 ? argv[0] : "tw-server", args);
  if (!parsed.flags) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exitCode;
  }

  log::Line("==================================================");
  log::Line("           Tarnwick Engine v1.0.0                 ");
  log::Line("   High-Performance Production AI Runtime Engine  ");
  log::Line("==================================================");

  auto loaded = config::LoadConfig(parsed.flags->configPath);
  if (!loaded) {
    // A configuration that cannot be trusted must not start a server that may lack its keys.
    log::Printf("Failed loading configuration: {}", loaded.error().message());
    std::_Exit(1);
  }
  auto cfg = std::move(*loaded);
  cfg->StartHotReloadWatcher([](std::unique_ptr<config::Config>) {
    log::Line("[SERVER] Dynamic runtime configuration updated.");
  });

  auto authenticator = auth::NewAuthenticator(cfg->APIKeys, cfg->JWTSecret);
  auto rateLimiter = std::make_unique<auth::RateLimiter>(cfg->RateLimitRPS);
  auto storeResult = storage::NewModelStore(
      cfg->ModelDir, {.maxConcurrent = cfg->MaxConcurrentPulls,
                      .stallTimeout = std::chrono::seconds(cfg->PullStallTimeoutSeconds),
                      .maxBytes = cfg->PullMaxBytes});
  if (!storeResult) {
    log::Printf("Failed initializing model store: {}", storeResult.error().message());
    std::_Exit(1);
  }
  auto store = std::move(*storeResult);
  auto inspector = runtime::NewHardwareInspector();
  auto sched = scheduler::NewGPUScheduler(*inspector, cfg->HotCacheModels);
  auto router = routing::NewRouter(*store);
  auto memoryEngine = memory::NewMemoryEngine(
      nullptr, {.maxBytes = cfg->MemoryMaxBytes,
                .idleTimeout = std::chrono::seconds(cfg->MemoryIdleTimeoutSeconds)});
  auto responseCache = cache::NewInferenceCache(2000);

  auto registry = std::make_unique<plugins::PluginRegistry>();
  (void)registry->Register(std::make_unique<plugins::TarnwickTelemetryPlugin>());

  auto engine = inference::NewEngine(*store, *router, *sched, *memoryEngine, *responseCache);
  auto evaluator = std::make_unique<evaluation::BenchmarkRunner>(*engine);
  auto exporter = std::make_unique<telemetry::TelemetryExporter>(*inspector, *sched);
  // The metrics page counts the engine's response-cache hits.
  engine->SetCacheHitObserver([&exporter = *exporter] { exporter.RecordCacheHit(); });

  auto server = gateway::NewServer(*cfg, *authenticator, *rateLimiter, *store, *inspector, *sched,
                                   *engine, *evaluator, *exporter);
  if (auto status = server->Start(); !status) {
    log::Printf("Server startup failed: {}", status.error().message());
    std::_Exit(1);
  }
  std::fputs("Tarnwick Engine terminated.\n", stdout);
  std::fflush(stdout);
  // Components are never released: a return would run their destructors, so end here.
  std::_Exit(0);
}
