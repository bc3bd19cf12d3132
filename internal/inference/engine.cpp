#include "internal/inference/engine.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/base/ids.h"
#include "internal/inference/generation_settings.h"
#include "internal/inference/llamacpp_backend.h"
#include "internal/inference/native_generation.h"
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

constexpr std::string_view kNoSlot = "queue timeout waiting for GPU execution slot";

// A concurrency slot, waited for until the context ends and released when this goes out of
// scope; false when no slot came in time.
class SlotLease {
 public:
  SlotLease(scheduler::GPUScheduler& s, const ContextPtr& ctx, int64_t priority)
      : s_(s), priority_(priority), held_(s.AcquireConcurrencySlot(ctx, priority).has_value()) {}
  ~SlotLease() {
    if (held_) s_.ReleaseConcurrencySlot(priority_);
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  explicit operator bool() const { return held_; }

 private:
  scheduler::GPUScheduler& s_;
  int64_t priority_;
  bool held_;
};

// The response-cache key of a request to a model run from its file: everything that shapes the
// reply (the file's identity, which fixes the template and the default system turn, the
// messages, the system turns, the raw flag and every setting).
std::string nativeCacheKey(const NativeTarget& target, const types::InferRequest& request,
                           const GenerationSettings& s, std::string_view entrySystem) {
  boost::json::object key;
  key["file"] = target.identity.Text();
  key["prompt"] = request.Prompt;
  boost::json::array messages;
  if (request.Messages) {
    for (const auto& m : *request.Messages) messages.push_back({m.Role, m.Content});
  }
  key["messages"] = std::move(messages);
  key["system"] = request.SystemPrompt;
  key["entry_system"] = entrySystem;
  key["raw"] = request.RawPrompt;
  key["temperature"] = s.temperature;
  key["top_k"] = s.topK;
  key["top_p"] = s.topP;
  key["min_p"] = s.minP;
  key["repetition_penalty"] = s.repetitionPenalty;
  key["frequency_penalty"] = s.frequencyPenalty;
  key["presence_penalty"] = s.presencePenalty;
  key["seed"] = s.seed ? boost::json::value(*s.seed) : boost::json::value(nullptr);
  key["max_tokens"] = s.maxTokens;
  boost::json::array stop;
  for (const auto& x : s.stop) stop.push_back(boost::json::value(x));
  key["stop"] = std::move(stop);
  return "native:" + boost::json::serialize(key);
}

// A native reply as the response cache keeps it: "<prompt tokens> <completion tokens>
// <finish reason>\n<text>".
std::string encodeCached(const types::InferResponse& r) {
  return fmt::format("{} {} {}\n{}", r.Usage.PromptTokens, r.Usage.CompletionTokens, r.FinishReason,
                     r.Choice.Content);
}

struct CachedNative {
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  std::string finishReason;
  std::string text;
};

std::optional<CachedNative> decodeCached(std::string_view v) {
  const size_t nl = v.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  CachedNative c;
  char reason[16] = {};
  if (std::sscanf(std::string(v.substr(0, nl)).c_str(), "%ld %ld %15s", &c.promptTokens,
                  &c.completionTokens, reason) != 3) {
    return std::nullopt;
  }
  c.finishReason = reason;
  c.text = std::string(v.substr(nl + 1));
  return c;
}

int64_t nanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

double perSecondOf(int64_t count, int64_t nanos) {
  return nanos > 0 ? static_cast<double>(count) * 1e9 / static_cast<double>(nanos) : 0.0;
}

}  // namespace

std::chrono::seconds GenerationTimeoutFromEnvironment() {
  if (const char* v = std::getenv("TW_GENERATION_TIMEOUT")) {
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end != v && *end == '\0' && n > 0) return std::chrono::seconds(n);
  }
  return kDefaultGenerationTimeout;
}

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

types::InferResponse Engine::cacheHit(const routing::RouteResult& routed, std::string text,
                                      std::chrono::steady_clock::time_point start) {
  totalInferences_.fetch_add(1, std::memory_order_relaxed);
  if (onCacheHit_) onCacheHit_();
  types::InferResponse resp;
  const int64_t nowNs = UnixNanos();
  resp.ID = IDAt("chatcmpl-tw-", nowNs);
  resp.Object = "chat.completion";
  resp.Created = nowNs / 1000000000;
  resp.Model = routed.ModelName;
  resp.Choice.Role = "assistant";
  resp.Choice.Content = std::move(text);
  resp.Done = true;
  resp.TotalDuration = nanosSince(start);
  resp.RoutingReason = routed.Reason + " (KV Cache Hit)";
  return resp;
}

std::variant<types::InferResponse, types::APIError, PreparedRequest> Engine::Begin(
    const types::InferRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  auto routed = router_.SelectModel(request, routing::kEngineVRAMBudgetMB);
  if (!routed) {
    return apiError(400, "Bad Request", "model routing failed: " + routed.error().message());
  }
  if (auto native = probeNative(*routed->Manifest)) {
    const GenerationSettings settings = ResolveGenerationSettings(request);
    std::string key;
    if (settings.Reproducible()) {
      key = nativeCacheKey(*native, request, settings, routed->Manifest->SystemPrompt);
      if (auto hit = cache_.Get(routed->ModelName, key)) {
        if (auto cached = decodeCached(*hit)) {
          types::InferResponse resp = cacheHit(*routed, std::move(cached->text), start);
          resp.PromptEvalCount = cached->promptTokens;
          resp.Usage.PromptTokens = cached->promptTokens;
          resp.Usage.CompletionTokens = cached->completionTokens;
          resp.Usage.TotalTokens = cached->promptTokens + cached->completionTokens;
          resp.Usage.CachedTokens = 0;  // no KV entries were reused: nothing was evaluated
          resp.FinishReason = std::move(cached->finishReason);
          return resp;
        }
      }
    }
    return PreparedRequest{std::move(*routed), std::move(key), start, std::move(native)};
  }

  std::string prompt = formatPromptText(request);

  if (auto cached = cache_.Get(routed->ModelName, prompt)) {
    types::InferResponse resp = cacheHit(*routed, std::move(*cached), start);
    resp.Usage.PromptTokens = EstimateTokens(prompt);
    resp.Usage.CompletionTokens = EstimateTokens(resp.Choice.Content);
    resp.Usage.TotalTokens = static_cast<int64_t>((prompt.size() + resp.Choice.Content.size()) / 4);
    return resp;
  }
  return PreparedRequest{std::move(*routed), std::move(prompt), start, std::nullopt};
}

std::expected<types::InferResponse, types::APIError> Engine::Finish(
    const ContextPtr& callerCtx, const types::InferRequest& request, PreparedRequest prepared) {
  if (prepared.native) return finishNative(callerCtx, request, std::move(prepared));
  ContextPtr ctx = callerCtx ? callerCtx : Context::Background();
  CancelOnExit derived;
  if (!ctx->Deadline()) {
    ctx = Context::WithTimeout(ctx, defaultDeadline_);
    derived.ctx = ctx;
  }
  const types::ModelManifest& manifest = *prepared.routed.Manifest;
  const std::string& modelName = prepared.routed.ModelName;
  const std::string& prompt = prepared.prompt;

  const SlotLease slot(scheduler_, ctx, request.Priority);
  if (!slot) return std::unexpected(apiError(503, "Service Unavailable", std::string(kNoSlot)));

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
  // The model that answered, also when the request left the choice to the router.
  resp.Model = modelName;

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
  // A model run from its file streams from the inference lane (StreamExecute).
  if (probeNative(*routed->Manifest)) return OpenedStream{};
  BackendPtr backend = chooseBackend(*routed->Manifest);
  if (!backend) return Fail("no backend driver registered");
  // A paced source names the model of the request it is given: the one that answers.
  types::InferRequest answered = request;
  answered.Model = routed->ModelName;
  return OpenedStream{backend->OpenPacedStream(answered)};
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
  if (auto native = probeNative(*routed->Manifest)) {
    return streamNative(ctx, request, *routed, *native, out);
  }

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
    chunk->Model = routed->ModelName;  // the model that answers, whatever the request named
    if (!out || !out->Send(std::move(*chunk), ctx)) {
      if (ctx->Done()) return Fail(ctx->ErrText());
      // The caller closed its queue: nobody reads any more.
      return Fail("stream closed by caller");
    }
  }
}

void Engine::EnableNative(std::shared_ptr<NativeRuntime> runtime,
                          std::chrono::seconds generationTimeout) {
  native_ = std::move(runtime);
  generationTimeout_ = generationTimeout;
}

std::optional<NativeTarget> Engine::probeNative(const types::ModelManifest& manifest) const {
  if (!native_) return std::nullopt;
  return native_->Probe(manifest);
}

std::expected<NativeModelPtr, types::APIError> Engine::residentNative(
    const types::ModelManifest& manifest, const NativeTarget& target, int64_t& loadNanos) {
  loadNanos = 0;
  if (auto resident = scheduler_.EnsureModelLoaded(manifest); !resident) {
    return std::unexpected(apiError(
        500, "Internal Error", "failed loading model into VRAM: " + resident.error().message()));
  }
  bool loadedNow = false;
  auto model = native_->Acquire(manifest.Name, target, loadedNow);
  if (!model) {
    return std::unexpected(
        apiError(500, "Internal Error", "failed loading model: " + model.error().message()));
  }
  if (loadedNow) loadNanos = (*model)->loadNanos;
  return std::move(*model);
}

std::expected<types::InferResponse, types::APIError> Engine::finishNative(
    const ContextPtr& callerCtx, const types::InferRequest& request, PreparedRequest prepared) {
  ContextPtr ctx = callerCtx ? callerCtx : Context::Background();
  CancelOnExit derived;
  if (!ctx->Deadline()) {
    ctx = Context::WithTimeout(ctx, generationTimeout_);
    derived.ctx = ctx;
  }
  const types::ModelManifest& manifest = *prepared.routed.Manifest;
  const SlotLease slot(scheduler_, ctx, request.Priority);
  if (!slot) return std::unexpected(apiError(503, "Service Unavailable", std::string(kNoSlot)));

  int64_t loadNanos = 0;
  auto model = residentNative(manifest, *prepared.native, loadNanos);
  if (!model) return std::unexpected(std::move(model.error()));
  const auto memCtx =
      memory_.RetrieveContext(request.SessionID, request.WorkspaceID, request.ProjectID);

  const GenerationSettings settings = ResolveGenerationSettings(request);
  const NativePrompt prompt = BuildNativePrompt(**model, request, manifest.SystemPrompt);
  auto reply = GenerateNative(ctx, **model, prompt, settings, {});
  if (!reply) return std::unexpected(std::move(reply.error()));

  types::InferResponse resp;
  const int64_t nowNs = UnixNanos();
  resp.ID = IDAt("chatcmpl-tw-", nowNs);
  resp.Object = "chat.completion";
  resp.Created = nowNs / 1000000000;
  resp.Model = prepared.routed.ModelName;
  resp.Choice.Role = "assistant";
  resp.Choice.Content = std::move(reply->text);
  resp.Done = true;
  resp.TotalDuration = nanosSince(prepared.start);
  resp.LoadDuration = loadNanos;
  resp.PromptEvalCount = reply->promptTokens;
  resp.PromptCachedCount = reply->reusedTokens;
  resp.EvalCount = reply->completionTokens;
  resp.EvalDuration = reply->evalNanos;
  resp.TokensPerSec = perSecondOf(reply->completionTokens, reply->evalNanos);
  resp.VRAMUsageMB = (*model)->ResidentMB();
  resp.Usage.PromptTokens = reply->promptTokens;
  resp.Usage.CompletionTokens = reply->completionTokens;
  resp.Usage.TotalTokens = reply->promptTokens + reply->completionTokens;
  resp.Usage.CachedTokens = reply->reusedTokens;
  resp.FinishReason = reply->finishReason;
  const std::string& reason = prepared.routed.Reason;
  if (!memCtx.Workspace.empty()) {
    resp.RoutingReason =
        fmt::format("{} [Workspace Context Attached ({} items)]", reason, memCtx.Workspace.size());
  } else {
    resp.RoutingReason = reason;
  }

  if (!prepared.prompt.empty()) {
    cache_.Put(prepared.routed.ModelName, prepared.prompt, encodeCached(resp));
  }
  if (!request.SessionID.empty()) {
    memory_.AppendConversation(request.SessionID,
                               types::ChatMessage{"user", formatPromptText(request), "", {}});
    memory_.AppendConversation(request.SessionID,
                               types::ChatMessage{"assistant", resp.Choice.Content, "", {}});
  }
  totalInferences_.fetch_add(1, std::memory_order_relaxed);
  return resp;
}

Status Engine::streamNative(const ContextPtr& callerCtx, const types::InferRequest& request,
                            const routing::RouteResult& routed, const NativeTarget& target,
                            const ChunkQueuePtr& out) {
  ContextPtr ctx = callerCtx;
  CancelOnExit derived;
  if (!ctx->Deadline()) {
    ctx = Context::WithTimeout(ctx, generationTimeout_);
    derived.ctx = ctx;
  }
  const SlotLease slot(scheduler_, ctx, request.Priority);
  if (!slot) return Fail(std::string(kNoSlot));
  int64_t loadNanos = 0;
  auto model = residentNative(*routed.Manifest, target, loadNanos);
  if (!model) return Fail(model.error().Message);

  const std::string id = NewID("chatcmpl-tw-");
  const GenerationSettings settings = ResolveGenerationSettings(request);
  const NativePrompt prompt = BuildNativePrompt(**model, request, routed.Manifest->SystemPrompt);
  auto send = [&](types::StreamChunk chunk) {
    return out && out->Send(std::move(chunk), callerCtx);
  };
  auto reply = GenerateNative(ctx, **model, prompt, settings, [&](std::string_view piece) {
    types::StreamChunk chunk;
    chunk.ID = id;
    chunk.Model = routed.ModelName;
    chunk.Delta.Role = "assistant";
    chunk.Delta.Content = std::string(piece);
    return send(std::move(chunk));
  });
  if (!reply) {
    if (callerCtx->Done()) return Fail(callerCtx->ErrText());
    return Fail(reply.error().Message);
  }
  types::StreamChunk last;
  last.ID = id;
  last.Model = routed.ModelName;
  last.Done = true;
  last.TokensPerSec = perSecondOf(reply->completionTokens, reply->evalNanos);
  last.PromptCachedCount = reply->reusedTokens;
  last.Usage =
      types::UsageMetrics{reply->promptTokens, reply->completionTokens,
                          reply->promptTokens + reply->completionTokens, reply->reusedTokens};
  last.FinishReason = reply->finishReason;
  if (!send(std::move(last))) {
    if (callerCtx->Done()) return Fail(callerCtx->ErrText());
    return Fail("stream closed by caller");
  }
  totalInferences_.fetch_add(1, std::memory_order_relaxed);
  return {};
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
