#pragma once
// The handlers behind the routes, grouped by area, each taking the request and the components
// it uses. They run on an I/O thread and return at once: what may block comes back as Deferred
// work or as a stream fed from the worker pools. Failures are error replies (errors.h).

#include <string>
#include <string_view>

#include "internal/evaluation/benchmark_runner.h"
#include "internal/gateway/http.h"
#include "internal/gateway/worker_pool.h"
#include "internal/inference/embedding_runtime.h"
#include "internal/inference/engine.h"
#include "internal/runtime/hardware_inspector.h"
#include "internal/scheduler/gpu_scheduler.h"
#include "internal/storage/model_store.h"
#include "internal/telemetry/telemetry_exporter.h"

namespace tw::gateway {

// What the probes and the status route report from.
struct StatusSources {
  runtime::HardwareInspector& inspector;
  scheduler::GPUScheduler& sched;
  inference::Engine& engine;
};

// Probes (no middleware, any method). /health: a compact JSON line with the keys in ascending
// order, "engine", "gpus_available", "models_resident", "status" and "uptime_seconds".
Response handleHealth(Request& r, StatusSources s);
// /version: {"api_compat":"v1","build":"production-phase2","version":"1.0.0-tarnwick"}.
Response handleVersion(Request& r);
// /metrics: the exporter's page.
Response handleMetrics(Request& r, telemetry::TelemetryExporter& exporter,
                       runtime::HardwareInspector& inspector);

// For the status routes when the inspector holds no fresh GPU list: the reply `make` builds (it
// may take a snapshot, which then needs no probe of its own). While a probe runs, the request
// waits for it without holding a thread: `make` runs on the thread that ends that probe and the
// reply reaches the connection through a pipe. Otherwise `make` runs on the general lane, where
// its snapshot runs the probe or joins one.
Response afterProbe(Request& r, runtime::HardwareInspector& inspector, std::function<Reply()> make);

// "/v1/chat/completions", "/v1/run", "/v1/generate" (POST): one InferResponse line, or with
// "stream": true the server-sent events "data: <chunk>\n\n" ending with "data: [DONE]\n\n".
Response handleChatCompletions(Request& r, inference::Engine& engine, WorkerPools& pools);

// "/v1/embeddings" (any method): the vector of "input" from the installed embedding model, or the
// 384-number placeholder when `models` is null or has none installed.
Response handleEmbeddings(Request& r, inference::EmbeddingRuntime* models);

// "/v1/models": the catalogue in the OpenAI list shape.
Response handleV1Models(Request& r, storage::ModelStore& store);
// "/v1/models/<name>" (DELETE): removes an entry and its file.
Response handleV1ModelDelete(Request& r, storage::ModelStore& store,
                             scheduler::GPUScheduler& sched);
class PullBoard;
// "/v1/pull": downloads a weights file, or a model from the hub, with progress events and a
// final event; a pull beyond the download slots waits its turn with a "queued" event.
Response handleV1Pull(Request& r, storage::ModelStore& store, WorkerPools& pools,
                      const std::string& hubBaseURL, PullBoard& board);
// "/v1/pull/cancel" ({"name"}): stops the hub pull of that catalogue name, running or waiting;
// {"cancelled":true,"name":...}, or 404 "no pull of <name> is in progress".
Response handleV1PullCancel(Request& r, PullBoard& board);
// "/v1/import?name=<name>" (POST): the body is a GGUF model file, which becomes the entry
// ModelStem(name) with its fields read from the file; the reply is the entry's record. 400 for a
// missing or invalid name and for a body that is not a GGUF file the reader accepts ("invalid
// model file: <what>"); 413 past the import bound (the connection's refusal). The body goes to
// a temporary file as it arrives, through the upload router below, never into memory; without
// it (or its sink) the route answers 500.
Response handleV1Import(Request& r, storage::ModelStore& store);
// The upload router of "/v1/import": a request whose key the middleware accepts and whose name is
// valid has its body streamed into a new import of `store`, bounded by `maxBytes` (0 or less:
// no bound).
class Middleware;
UploadRouter ImportUploads(storage::ModelStore& store, const Middleware& middleware,
                           int64_t maxBytes);
// "/api/models": the full catalogue records.
Response handleNativeModels(Request& r, storage::ModelStore& store);

// "/api/status": the status snapshot. "/api/benchmark?model=": a short benchmark recorded in the
// model's history. "/api/unload?model=": a manual unload.
Response handleNativeStatus(Request& r, StatusSources s);
Response handleNativeBenchmark(Request& r, evaluation::BenchmarkRunner& evaluator,
                               storage::ModelStore& store);
Response handleNativeUnload(Request& r, scheduler::GPUScheduler& sched);

// "/" and "/ui/<file>" (GET, HEAD; no middleware): the web console's embedded files with their
// Content-Type, the console's Content-Security-Policy and "Cache-Control: no-cache"; 405 for other
// methods; the not-found reply for every other path.
Response handleConsole(Request& r);

// The model hub's base address for default pull addresses
// ("<base>/tarnwick/<name>/resolve/main/model.gguf"): TW_HUB_URL when set and non-empty, else
// "https://huggingface.co"; trailing slashes removed.
std::string HubBaseURLFromEnv();

}  // namespace tw::gateway
