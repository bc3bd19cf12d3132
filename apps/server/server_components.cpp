#include "apps/server/server_components.h"

#include <fmt/format.h>

#include <chrono>
#include <tuple>
#include <utility>

#include "internal/base/logger.h"
#include "internal/inference/upstream_url.h"
#include "internal/plugins/telemetry_plugin.h"

namespace tw::server {

Result<std::unique_ptr<ServerComponents>> ServerComponents::Build(config::Config& cfg,
                                                                  ComponentOptions options) {
  inference::UpstreamURLs upstreams;
  for (auto [name, configured, out] :
       {std::tuple{"TW_OLLAMA_URL or ollama_url", &cfg.OllamaURL, &upstreams.Ollama},
        std::tuple{"TW_VLLM_URL or vllm_url", &cfg.VLLMURL, &upstreams.VLLM}}) {
    auto checked = inference::CheckUpstreamURL(*configured);
    if (!checked) {
      return Fail(fmt::format("Invalid upstream address \"{}\" ({}): {}", *configured, name,
                              checked.error().message()));
    }
    *out = std::move(*checked);
  }

  auto c = std::make_unique<ServerComponents>();
  c->authenticator = options.auditFile.empty()
                         ? auth::NewAuthenticator(cfg.APIKeys, cfg.JWTSecret)
                         : auth::NewAuthenticator(cfg.APIKeys, cfg.JWTSecret, options.auditFile);
  c->rateLimiter = std::make_unique<auth::RateLimiter>(cfg.RateLimitRPS);
  auto store = storage::NewModelStore(
      cfg.ModelDir, {.maxConcurrent = cfg.MaxConcurrentPulls,
                     .stallTimeout = std::chrono::seconds(cfg.PullStallTimeoutSeconds),
                     .maxBytes = cfg.PullMaxBytes});
  if (!store) return Fail("Failed initializing model store: " + store.error().message());
  c->store = std::move(*store);
  c->inspector = std::make_unique<runtime::HardwareInspector>();
  c->scheduler = std::make_unique<scheduler::GPUScheduler>(cfg.HotCacheModels);
  c->router = std::make_unique<routing::Router>(*c->store);
  memory::MemoryOptions memoryOptions;
  memoryOptions.maxBytes = cfg.MemoryMaxBytes;
  memoryOptions.idleTimeout = std::chrono::seconds(cfg.MemoryIdleTimeoutSeconds);
  c->memory = std::make_unique<memory::MemoryEngine>(nullptr, std::move(memoryOptions));
  c->cache = std::make_unique<cache::InferenceCache>(cache::kDefaultCacheCapacity);

  c->plugins = std::make_unique<plugins::PluginRegistry>();
  // Not essential: a plug-in that fails to register leaves the server without it.
  (void)c->plugins->Register(std::make_unique<plugins::TarnwickTelemetryPlugin>());

  c->engine = inference::NewEngine(*c->router, *c->scheduler, *c->memory, *c->cache, upstreams);
  // Entries whose weights file is a GGUF file run on the CPU; a model stops being resident (and
  // its file is unmapped once no generation uses it) when the scheduler evicts or unloads it.
  auto native =
      std::make_shared<inference::NativeRuntime>(cfg.ModelDir, kernels::SharedComputePool());
  c->engine->EnableNative(native);
  // The runtime outlives the router's use of it: the engine, which the router serves, holds it.
  c->router->SetWeightedRouting(
      [rt = native.get()](const types::ModelManifest& m) { return rt->Probe(m).has_value(); },
      cfg.DefaultModel);
  c->scheduler->SetUnloadObserver(
      [native = std::weak_ptr<inference::NativeRuntime>(native)](const std::string& name) {
        if (auto rt = native.lock()) rt->Release(name);
      });
  c->evaluator = std::make_unique<evaluation::BenchmarkRunner>(*c->engine);
  c->exporter = std::make_unique<telemetry::TelemetryExporter>(*c->inspector, *c->scheduler);
  // The metrics page counts the engine's response-cache hits.
  c->engine->SetCacheHitObserver([&exporter = *c->exporter] { exporter.RecordCacheHit(); });
  // ... and the native generations' tokens, timings, batches and caches.
  c->exporter->SetSectionSource(
      [native = std::weak_ptr<inference::NativeRuntime>(native)]() -> std::string {
        auto rt = native.lock();
        return rt ? rt->RenderMetrics() : std::string();
      });

  c->embeddings = std::make_unique<inference::EmbeddingRuntime>(
      cfg.ModelDir, cfg.EmbeddingModel, c->store.get(), kernels::SharedComputePool());
  if (c->embeddings->Installed().empty()) {
    log::Line(
        "[EMBEDDINGS] No embedding model installed: /v1/embeddings and /openai/v1/embeddings "
        "answer with placeholder vectors until one is pulled (tw pull "
        "hf.co/sentence-transformers/all-MiniLM-L6-v2)");
  }

  c->gateway = gateway::NewServer(cfg, *c->authenticator, *c->rateLimiter, *c->store, *c->inspector,
                                  *c->scheduler, *c->engine, *c->evaluator, *c->exporter,
                                  std::move(options.gateway), c->embeddings.get());
  return c;
}

}  // namespace tw::server
