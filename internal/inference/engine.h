#pragma once
// Engine: carries one inference request from the API to a backend driver and back.
//
// Execute: route → response cache → concurrency slot → residency → memory context → driver (one
// retry after a 50 ms pause) → routing reason → cache and conversation updates → counter.
// StreamExecute: route → driver with an internal queue → forward each chunk to the caller's
// queue; no cache, slots, residency or memory.
//
// Failures of Execute are APIError values (Type empty) whose Code becomes the reply status.
// Thread-safe: the engine has no lock of its own; every component it uses guards itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <variant>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cache/inference_cache.h"
#include "internal/inference/backend.h"
#include "internal/inference/native_runtime.h"
#include "internal/inference/upstream_url.h"
#include "internal/memory/memory_engine.h"
#include "internal/routing/router.h"
#include "internal/scheduler/gpu_scheduler.h"
#include "pkg/types/records.h"

namespace tw::inference {

inline constexpr auto kDefaultRequestDeadline = std::chrono::seconds(120);
inline constexpr auto kRetryPause = std::chrono::milliseconds(50);
inline constexpr int kGenerationAttempts = 2;
// The bound of one generation with a model run from its file (TW_GENERATION_TIMEOUT overrides).
inline constexpr auto kDefaultGenerationTimeout = std::chrono::seconds(600);

// TW_GENERATION_TIMEOUT in seconds when it holds a positive number, else the default.
std::chrono::seconds GenerationTimeoutFromEnvironment();

// A request that Begin has routed and did not find in the response cache: what Finish needs.
struct PreparedRequest {
  routing::RouteResult routed;
  std::string prompt;
  std::chrono::steady_clock::time_point start;
  // Set when the routed entry runs from its GGUF file; `prompt` is then the response-cache key,
  // and empty when the reply must not be cached (sampled without a seed).
  std::optional<NativeTarget> native;
};

// A stream as StreamExecute would send it, opened without a thread: either a paced source (a
// driver that composes its reply locally) or, for a driver that talks to an upstream, nothing,
// and the caller runs StreamExecute on a worker instead.
struct OpenedStream {
  std::unique_ptr<ChunkSource> paced;
};

class Engine {
 public:
  Engine(routing::Router& router, scheduler::GPUScheduler& scheduler, memory::MemoryEngine& memory,
         cache::InferenceCache& cache,
         std::chrono::milliseconds defaultDeadline = kDefaultRequestDeadline);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one request to completion. The context gets a deadline of 120 s when it has none.
  // Equal to Begin, then Finish when Begin leaves a PreparedRequest.
  std::expected<types::InferResponse, types::APIError> Execute(const ContextPtr& ctx,
                                                               const types::InferRequest& request);

  // The first steps of Execute, which only compute and never wait: routing (its failure is the
  // APIError) and the response cache (a hit is the reply, counted as an inference). Otherwise
  // the request as Finish takes it.
  std::variant<types::InferResponse, types::APIError, PreparedRequest> Begin(
      const types::InferRequest& request);
  // The rest of Execute: slot, residency, memory, driver, cache and session updates. May wait
  // (for a GPU slot, up to the context's deadline, 120 s when it has none).
  std::expected<types::InferResponse, types::APIError> Finish(const ContextPtr& ctx,
                                                              const types::InferRequest& request,
                                                              PreparedRequest prepared);

  // Routes a streamed request and opens its driver's paced source when it has one. Fails with
  // the router's error, as StreamExecute does. A paced stream that is read to its end counts as
  // one inference (see CountStreamed).
  Result<OpenedStream> OpenStream(const types::InferRequest& request);
  // Counts one completed paced stream.
  void CountStreamed() { totalInferences_.fetch_add(1, std::memory_order_relaxed); }

  // Streams one request into `out` and closes `out` before returning, on every path. Returns
  // the router's error unchanged, or the context's error when the caller's context ends first.
  Status StreamExecute(const ContextPtr& ctx, const types::InferRequest& request,
                       ChunkQueuePtr out);

  int64_t TotalInferences() const { return totalInferences_.load(std::memory_order_relaxed); }

  // The router this engine routes with, for callers that must name the routed model up front.
  const routing::Router& Router() const { return router_; }

  // The driver registry (NewEngine registers the four built-in drivers).
  BackendRegistry& Backends() { return backends_; }

  // Called once per response-cache hit (the metrics exporter counts them). Set before serving.
  void SetCacheHitObserver(std::function<void()> observer) { onCacheHit_ = std::move(observer); }

  // Runs the entries whose weights file is a GGUF file with `runtime` (see NativeRuntime); the
  // other entries keep their drivers. Set before serving.
  void EnableNative(std::shared_ptr<NativeRuntime> runtime,
                    std::chrono::seconds generationTimeout = GenerationTimeoutFromEnvironment());
  NativeRuntime* Native() const { return native_.get(); }

 private:
  BackendPtr chooseBackend(const types::ModelManifest& manifest) const;
  // A reply from the response cache, counted as an inference; the caller adds the figures.
  types::InferResponse cacheHit(const routing::RouteResult& routed, std::string text,
                                std::chrono::steady_clock::time_point start);
  std::optional<NativeTarget> probeNative(const types::ModelManifest& manifest) const;
  // The model of a native request, resident and loaded; `loadNanos` is the load's time when this
  // request did it, else 0.
  std::expected<NativeModelPtr, types::APIError> residentNative(
      const types::ModelManifest& manifest, const NativeTarget& target, int64_t& loadNanos);
  std::expected<types::InferResponse, types::APIError> finishNative(
      const ContextPtr& ctx, const types::InferRequest& request, PreparedRequest prepared);
  Status streamNative(const ContextPtr& ctx, const types::InferRequest& request,
                      const routing::RouteResult& routed, const NativeTarget& target,
                      const ChunkQueuePtr& out);

  routing::Router& router_;
  scheduler::GPUScheduler& scheduler_;
  memory::MemoryEngine& memory_;
  cache::InferenceCache& cache_;
  BackendRegistry backends_;
  std::atomic<int64_t> totalInferences_{0};
  std::chrono::milliseconds defaultDeadline_;
  std::function<void()> onCacheHit_;
  std::shared_ptr<NativeRuntime> native_;
  std::chrono::seconds generationTimeout_{kDefaultGenerationTimeout};
};

// An engine with the four built-in drivers registered: "llamacpp", "ollama" (base URL
// upstreams.Ollama, by default "http://localhost:11434", 60 s limit), "vllm" (upstreams.VLLM, by
// default "http://localhost:8000", 60 s limit) and "sglang" ("http://localhost:30000"). The
// addresses are used as given: check them first with CheckUpstreamURL.
std::unique_ptr<Engine> NewEngine(routing::Router& router, scheduler::GPUScheduler& scheduler,
                                  memory::MemoryEngine& memory, cache::InferenceCache& cache,
                                  const UpstreamURLs& upstreams = {});

}  // namespace tw::inference
