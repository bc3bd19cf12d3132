#pragma once
// ServerComponents: the server's component graph, built once from a Config in start-up order and
// wired by reference. tw-server builds it in main; tests that need the real graph build it the
// same way over a temporary directory.
//
// Ownership: every component is owned here and lives as long as this object; components hold
// non-owning references to each other and to the Config, which must outlive this object.
// Members are declared in construction order, so destruction runs in reverse: the gateway goes
// first (its workers joined), and nothing still runs when the components it uses go.
// Thread safety: built on one thread; afterwards each component guards its own state.

#include <memory>
#include <string>

#include "internal/auth/authenticator.h"
#include "internal/auth/rate_limiter.h"
#include "internal/base/error.h"
#include "internal/cache/inference_cache.h"
#include "internal/config/config.h"
#include "internal/evaluation/benchmark_runner.h"
#include "internal/gateway/server.h"
#include "internal/inference/embedding_runtime.h"
#include "internal/inference/engine.h"
#include "internal/memory/memory_engine.h"
#include "internal/plugins/plugin_registry.h"
#include "internal/routing/router.h"
#include "internal/runtime/hardware_inspector.h"
#include "internal/scheduler/gpu_scheduler.h"
#include "internal/storage/model_store.h"
#include "internal/telemetry/telemetry_exporter.h"

namespace tw::server {

// What the configuration does not say.
struct ComponentOptions {
  // The audit file; empty: auth::DefaultAuditFile() (under the home directory).
  std::string auditFile;
  // The gateway's HTTP core settings.
  gateway::ServerOptions gateway;
};

struct ServerComponents {
  // Checks the upstream addresses first (a typo must not leave a server that quietly answers
  // every request with a driver's fallback text), then builds, in order: key checker and rate
  // limiter, model store, hardware inspector, GPU scheduler, router, memory, response cache,
  // plug-in registry with the built-in telemetry plug-in, engine with its four drivers, benchmark
  // runner, metrics exporter (counting the engine's cache hits), the embedding models and the
  // gateway. With no embedding model installed it logs that embeddings are placeholders and the
  // command that pulls one. Fails with
  // "Invalid upstream address \"<url>\" (<setting>): <reason>" or "Failed initializing model
  // store: <cause>"; nothing is left running then.
  static Result<std::unique_ptr<ServerComponents>> Build(config::Config& cfg,
                                                         ComponentOptions options = {});

  std::unique_ptr<auth::Authenticator> authenticator;
  std::unique_ptr<auth::RateLimiter> rateLimiter;
  std::unique_ptr<storage::ModelStore> store;
  std::unique_ptr<runtime::HardwareInspector> inspector;
  std::unique_ptr<scheduler::GPUScheduler> scheduler;
  std::unique_ptr<routing::Router> router;
  std::unique_ptr<memory::MemoryEngine> memory;
  std::unique_ptr<cache::InferenceCache> cache;
  std::unique_ptr<plugins::PluginRegistry> plugins;
  std::unique_ptr<inference::Engine> engine;
  std::unique_ptr<evaluation::BenchmarkRunner> evaluator;
  std::unique_ptr<telemetry::TelemetryExporter> exporter;
  std::unique_ptr<inference::EmbeddingRuntime> embeddings;
  std::unique_ptr<gateway::Server> gateway;
};

}  // namespace tw::server
