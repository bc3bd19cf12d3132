// tw-server: parses the command line, loads the configuration, builds each server component once
// in start-up order, wires them together by reference and serves until the listener fails or
// SIGTERM/SIGINT asks it to stop: then it stops accepting, lets requests in flight finish for up
// to 10 seconds (streams end at once), logs one line and exits 0.

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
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

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);

// A positive number from the environment variable `name`, or `fallback`.
template <class T>
T envNumber(const char* name, T fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view v(text);
  T n{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return (ec == std::errc() && end == v.data() + v.size() && n > 0) ? n : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tw;
  // A client that hangs up must not end the process through a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken by one waiting thread (below); every other thread inherits the
  // blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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

  // Upstream addresses are checked before anything is built: a typo must not leave a server
  // that quietly answers every request with a driver's fallback text.
  inference::UpstreamURLs upstreams;
  for (auto [name, configured, out] :
       {std::tuple{"TW_OLLAMA_URL or ollama_url", &cfg->OllamaURL, &upstreams.Ollama},
        std::tuple{"TW_VLLM_URL or vllm_url", &cfg->VLLMURL, &upstreams.VLLM}}) {
    auto checked = inference::CheckUpstreamURL(*configured);
    if (!checked) {
      log::Printf("Invalid upstream address \"{}\" ({}): {}", *configured, name,
                  checked.error().message());
      std::_Exit(1);
    }
    *out = std::move(*checked);
  }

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

  auto engine =
      inference::NewEngine(*store, *router, *sched, *memoryEngine, *responseCache, upstreams);
  auto evaluator = std::make_unique<evaluation::BenchmarkRunner>(*engine);
  auto exporter = std::make_unique<telemetry::TelemetryExporter>(*inspector, *sched);
  // The metrics page counts the engine's response-cache hits.
  engine->SetCacheHitObserver([&exporter = *exporter] { exporter.RecordCacheHit(); });

  gateway::ServerOptions options;
  options.ioThreads = envNumber<unsigned>("TW_IO_THREADS", 0);
  options.maxConnections = envNumber<size_t>("TW_MAX_CONNECTIONS", options.maxConnections);
  options.maxConnectionsPerClient =
      envNumber<size_t>("TW_MAX_CONNECTIONS_PER_CLIENT", options.maxConnectionsPerClient);
  auto server = gateway::NewServer(*cfg, *authenticator, *rateLimiter, *store, *inspector, *sched,
                                   *engine, *evaluator, *exporter, options);

  std::atomic<bool> stopRequested{false};
  std::jthread signalWaiter([&] {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) != 0) return;
    stopRequested = true;
    log::Printf("[SERVER] {} received: finishing requests in flight (up to {} s)",
                sig == SIGTERM ? "SIGTERM" : "SIGINT", kShutdownGrace.count());
    server->Stop(kShutdownGrace);
  });

  if (auto status = server->Start(); !status && !stopRequested) {
    log::Printf("Server startup failed: {}", status.error().message());
    std::_Exit(1);
  }
  std::fputs("Tarnwick Engine terminated.\n", stdout);
  std::fflush(stdout);
  // Components are released in reverse order of construction: the gateway first (its workers
  // joined), so nothing still runs when the components it uses go.
  server.reset();
  signalWaiter.detach();
  return 0;
}
