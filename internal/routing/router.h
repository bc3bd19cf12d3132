#pragma once
// Router: decides which catalogued model serves an inference request, and why.
//
// A request that names a model (anything but "", "auto" and "default", compared exactly) is
// served by that model when the store resolves the name or alias, whatever the VRAM budget.
// Otherwise the intent (an explicit TaskIntent, an installed predictor's confident answer, or
// keyword detection over the text) picks the model that lists that capability earliest and fits
// the budget; when none does, "tarnwick-llama3" (or the first listed model) serves as fallback.
//
// Once a chat model with weights is installed (see SetWeightedRouting), a request that names no
// model chooses among the installed chat models only, by the same intent scoring; the default
// model wins a tie or a miss. Embedding models never answer a chat. With no such model, routing
// is as above.
//
// Stateless between calls and lock-free: it reads the store through the store's own locked
// operations. Safe to call from any number of threads.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/storage/model_store.h"
#include "pkg/types/records.h"

namespace tw::routing {

// The engine's fixed VRAM budget for routing, in MB (18 x 1024).
inline constexpr int64_t kEngineVRAMBudgetMB = 18432;
// The model that serves when scoring chooses nothing.
inline constexpr std::string_view kFallbackModel = "tarnwick-llama3";

// A predictor's answer: a capability and its confidence.
struct Prediction {
  types::ModelCapability Capability;
  double Confidence = 0;
};

// Optional capability predictor; it is given the request's Prompt field only. Its answer is used
// only without error and with a confidence strictly above 0.8; a failing (or throwing) predictor
// never fails routing.
using MLRouterHook = std::function<Result<Prediction>(std::string_view prompt)>;

struct RouteResult {
  std::string ModelName;       // the chosen manifest's Name (an alias resolved)
  storage::ModelPtr Manifest;  // the store's own shared entry, not a copy
  std::string Reason;          // the routing reason shown to the client
};

// The intent of a request's text: "vision" when any message carries an image; otherwise the
// first keyword group found by plain substring search over the lower-cased prompt followed by
// " " + content of each message: "embeddings", "coding", "math", "reasoning", else "general".
// The result views a static string.
std::string_view detectIntentFromPrompt(std::string_view prompt,
                                        std::span<const types::ChatMessage> messages);

// Tells whether an entry has weights this server runs (a model file on disk).
using WeightsProbe = std::function<bool(const types::ModelManifest&)>;

// True for an entry that only produces embeddings: an encoder architecture, or capabilities that
// are "embeddings" alone.
bool IsEmbeddingModel(const types::ModelManifest& manifest);

class Router {
 public:
  // `store` must outlive the router. `hook` may be empty (the server installs none).
  explicit Router(const storage::ModelStore& store, MLRouterHook hook = nullptr);

  // Routes requests that name no model among the installed chat models (those `hasWeights`
  // accepts that are not embedding models), with `defaultModel` winning a tie or a miss. Set
  // before serving.
  void SetWeightedRouting(WeightsProbe hasWeights, std::string defaultModel);

  // Chooses the model for `request` within `budgetMB` of VRAM (0: no limit; an explicit model
  // choice ignores the budget). Fails only on an empty catalogue: "no models registered in store".
  // Reasons: "Explicit model requested: <Model as sent>", or "Intelligent routing matched intent
  // '<intent>' (confidence: <%.2f>) to model <Name> (<Tag>)" (also for the fallback).
  Result<RouteResult> SelectModel(const types::InferRequest& request, int64_t budgetMB) const;

 private:
  const storage::ModelStore& store;
  MLRouterHook mlHook;
  WeightsProbe hasWeights;
  std::string defaultModel;
};

}  // namespace tw::routing
