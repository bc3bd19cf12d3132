#include "internal/inference/engine.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "internal/base/ids.h"
#include "internal/inference/llamacpp_backend.h"
#include "internal/inference/ollama_backend.h"
#include "internal/inference/sglang_backend.h"
#include "internal/inference/vllm_backend.h"

namespace tw::inference {
namespace {

types::APIError apiError(int64_t code, std::string status, std::string message) {
  return types::APIError{code, std::move(status), std::move(message), ""};
}

// Cancels a derived context when the scope ends.
struct CancelOnExit {
  ContextPtr ctx;
  ~CancelOnExit() {
    if (ctx) ctx->Cancel();
  }
};

}  // namespace

Engine::Engine(routing::Router& router, scheduler::GPUScheduler& scheduler,
               memory::MemoryEngine& memory, cache::InferenceCache& cache,
               std::chrono::milliseconds defaultDeadline)
    : router_(router),
      scheduler_(scheduler),
      memory_(memory),
      cache_(cache),
      defaultDeadline_(defaultDeadline) {}

BackendPtr Engine::chooseBackend(const types::ModelManifest& manifest) const {
  // Both arms are views: a mixed ternary would make a temporary std::string that dies at once.
  const std::string_view id =
      manifest.Backend.empty() ? std::string_view("llamacpp") : std::string_view(manifest.Backend);
  if (auto b = backends_.Get(id)) return b;
  return backends_.Get("llamacpp");
}

std::expected<types::InferResponse, types::APIError> Engine::Execute(
    const ContextPtr& ctx, const types::InferRequest& request) {
  auto begun = Begin(request);
  if (auto* hit = std::get_if<types::InferResponse>(&begun)) return std::move(*hit);
  if (auto* err = std::get_if<types::APIError>(&begun)) return std::unexpected(std::move(*err));
  return Finish(ctx, request, std::move(std::get<PreparedRequest>(begun)));
}

std::variant<types::InferResponse, types::APIError, PreparedRequest> Engine::Begin(
    const types::InferRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  auto routed = router_.SelectModel(request, routing::kEngineVRAMBudgetMB);
  if (!routed) {
    return apiError(400, "Bad Request", "model routing failed: " + routed.error().message());
  }
  std::string prompt = formatPromptText(request);

  if (auto cached = cache_.Get(routed->ModelName, prompt)) {
    totalInferences_.fetch_add(1, std::memory_order_relaxed);
    if (onCacheHit_) onCacheHit_();
    types::InferResponse resp;
    const int64_t nowNs = UnixNanos();
    resp.ID = IDAt("chatcmpl-tw-", nowNs);
    resp.Object = "chat.completion";
    resp.Created = nowNs / 1000000000;
    resp.Model = routed->ModelName;
    resp.Choice.Role = "assistant";
    resp.Choice.Content = std::move(*cached);
    resp.Done = true;
    resp.TotalDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    resp.RoutingReason = routed->Reason + " (KV Cache Hit)";
    resp.Usage.PromptTokens = EstimateTokens(prompt);
    resp.Usage.CompletionTokens = EstimateTokens(resp.Choice.Content);
    resp.Usage.TotalTokens = static_cast<int64_t>((prompt.size() + resp.Choice.Content.size()) / 4);
    return resp;
  }
  return PreparedRequest{std::move(*routed), std::move(prompt), start};
}

std::expected<types::InferResponse, types::APIError> Engine::Finish(
    const ContextPtr& callerCtx, const types::InferRequest& request, PreparedRequest prepared) {
  ContextPtr ctx = callerCtx ? callerCtx : Context::Background();
  CancelOnExit derived;
  if (!ctx->Deadline()) {
    ctx = Context::WithTimeout(ctx, defaultDeadline_);
    derived.ctx = ctx;
  }
  const types::ModelManifest& manifest = *prepared.routed.Manifest;
  const std::string& modelName = prepared.routed.ModelName;
  const std::string& prompt = prepared.prompt;

  if (!scheduler_.AcquireConcurrencySlot(ctx, request.Priority)) {
    return std::unexpected(
        apiError(503, "Service Unavailable", "queue timeout waiting for GPU execution slot"));
  }
  struct SlotGuard {
    scheduler::GPUScheduler& s;
    int64_t priority;
    ~SlotGuard() { s.ReleaseConcurrencySlot(priority); }
  } slot{scheduler_, request.Priority};

  if (auto loaded = scheduler_.EnsureModelLoaded(manifest); !loaded) {
    return std::unexpected(apiError(500, "Internal Error",
                                    "failed loading model into VRAM: " + loaded.error().message()));
  }

  const auto memCtx =
      memory_.RetrieveContext(request.SessionID, request.WorkspaceID, request.ProjectID);

  BackendPtr backend = chooseBackend(manifest);
  if (!backend) {
    return std::unexpected(apiError(500, "Inference Failure", "no backend driver registered"));
  }

  Result<types::InferResponse> generated = Fail("no generation attempt was made");
  for (int attempt = 0; attempt < kGenerationAttempts; ++attempt) {
    if (ctx->Done()) {
      return std::unexpected(
          apiError(499, "Client Closed Request", "inference request cancelled by client"));
    }
    generated = backend->Generate(ctx, request, nullptr);
    if (generated) break;
    // A fixed pause that cancellation does not cut short; it follows every failed attempt.
    std::this_thread::sleep_for(kRetryPause);
  }
  if (!generated) {
    return std::unexpected(apiError(500, "Inference Failure", generated.error().message()));
  }
  types::InferResponse resp = std::move(*generated);

  const std::string& reason = prepared.routed.Reason;
  if (!memCtx.Workspace.empty()) {
    resp.RoutingReason =
        fmt::format("{} [Workspace Context Attached ({} items)]", reason, memCtx.Workspace.size());
  } else {
    resp.RoutingReason = reason;
  }

  cache_.Put(modelName, prompt, resp.Choice.Content);

  if (!request.SessionID.empty()) {
    memory_.AppendConversation(request.SessionID, types::ChatMessage{"user", prompt, "", {}});
    memory_.AppendConversation(request.SessionID,
                               types::ChatMessage{"assistant", resp.Choice.Content, "", {}});
  }

  totalInferences_.fetch_add(1, std::memory_order_relaxed);
  return resp;
}

Result<OpenedStream> Engine::OpenStream(const types::InferRequest& request) {
  auto routed = router_.SelectModel(request, routing::kEngineVRAMBudgetMB);
  if (!routed) return Fail(routed.error());
  BackendPtr backend = chooseBackend(*routed->Manifest);
  if (!backend) return Fail("no backend driver registered");
  return OpenedStream{backend->OpenPacedStream(request)};
}

Status Engine::StreamExecute(const ContextPtr& callerCtx, const types::InferRequest& request,
                             ChunkQueuePtr out) {
  struct CloseOnExit {
    ChunkQueuePtr q;
    ~CloseOnExit() {
      if (q) q->Close();
    }
  } closeOut{out};

  ContextPtr ctx = callerCtx ? callerCtx : Context::Background();
  auto routed = router_.SelectModel(request, routing::kEngineVRAMBudgetMB);
  if (!routed) return Fail(routed.error());

  BackendPtr backend = chooseBackend(*routed->Manifest);
  if (!backend) return Fail("no backend driver registered");

  auto internal = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
  // Detached: the task owns everything it touches (request copy, queue, context, driver), and
  // the driver ends promptly when the context ends, so nothing outlives its owner.
  std::thread([backend, ctx, internal, req = request] {
    (void)backend->Generate(ctx, req, internal);
  }).detach();

  while (true) {
    auto chunk = internal->Receive(ctx);
    if (!chunk) {
      // A driver that stops because the context ended also closes its queue: that stream was
      // cancelled, not completed, and is not counted.
      if (ctx->Done()) return Fail(ctx->ErrText());
      totalInferences_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    if (!out || !out->Send(std::move(*chunk), ctx)) {
      if (ctx->Done()) return Fail(ctx->ErrText());
      // The caller closed its queue: nobody reads any more.
      return Fail("stream closed by caller");
    }
  }
}

std::unique_ptr<Engine> NewEngine(routing::Router& router, scheduler::GPUScheduler& scheduler,
                                  memory::MemoryEngine& memory, cache::InferenceCache& cache,
                                  const UpstreamURLs& upstreams) {
  auto engine = std::make_unique<Engine>(router, scheduler, memory, cache);
  auto& reg = engine->Backends();
  (void)reg.Register(std::make_shared<LlamaCppBackend>());
  (void)reg.Register(std::make_shared<OllamaBackend>(upstreams.Ollama));
  (void)reg.Register(std::make_shared<VLLMBackend>(upstreams.VLLM));
  (void)reg.Register(std::make_shared<SGLangBackend>());
  return engine;
}

}  // namespace tw::inference
