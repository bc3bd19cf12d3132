#include "internal/routing/router.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace tw::routing {
namespace {

struct KeywordGroup {
  std::string_view intent;
  std::span<const std::string_view> words;
};

// Groups are searched in this order; the first group with any of its words in the text decides.
// Trailing spaces are part of the words.
constexpr std::array<std::string_view, 2> kEmbeddingWords = {"embed", "vector"};
constexpr std::array<std::string_view, 10> kCodingWords = {
    "code", "func", "def ", "class ", "interface", "import ", "err ", "bug", "refactor", "struct"};
constexpr std::array<std::string_view, 7> kMathWords = {
    "math", "equation", "proof", "integral", "theorem", "calculate", "algebra"};
constexpr std::array<std::string_view, 6> kReasoningWords = {
    "reason", "why", "explain step by step", "logic", "analyze", "deduce"};

constexpr std::array<KeywordGroup, 4> kGroups = {{
    {"embeddings", kEmbeddingWords},
    {"coding", kCodingWords},
    {"math", kMathWords},
    {"reasoning", kReasoningWords},
}};

// Appends the lower-cased `text`. Every keyword is ASCII, so only the characters whose lower
// case is ASCII matter to matching: ASCII capitals, U+0130 (capital I with dot, lower case "i")
// and U+212A (Kelvin sign, lower case "k"). Every other byte is copied unchanged; it is
// non-ASCII either way and can never be part of a keyword match.
void appendLower(std::string& out, std::string_view text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else if (c == 0xC4 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0xB0) {
      out.push_back('i');
      i += 1;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
               static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// 100 for the first listed capability, 30 less for each place further down, 0 when not listed.
int64_t capabilityScore(const types::ModelManifest& m, std::string_view intent) {
  if (!m.Capabilities) return 0;
  const auto& caps = *m.Capabilities;
  for (size_t i = 0; i < caps.size(); ++i) {
    if (caps[i] == intent) return 100 - 30 * static_cast<int64_t>(i);
  }
  return 0;
}

}  // namespace

std::string_view detectIntentFromPrompt(std::string_view prompt,
                                        std::span<const types::ChatMessage> messages) {
  // An image anywhere decides before any keyword test.
  size_t total = prompt.size();
  for (const auto& m : messages) {
    if (m.Images && !m.Images->empty()) return "vision";
    total += 1 + m.Content.size();
  }

  std::string text;
  text.reserve(total);
  appendLower(text, prompt);
  for (const auto& m : messages) {
    text.push_back(' ');
    appendLower(text, m.Content);
  }

  for (const auto& group : kGroups) {
    for (std::string_view word : group.words) {
      if (text.find(word) != std::string::npos) return group.intent;
    }
  }
  return "general";
}

bool IsEmbeddingModel(const types::ModelManifest& manifest) {
  if (manifest.Architecture == "bert") return true;
  if (!manifest.Capabilities || manifest.Capabilities->empty()) return false;
  for (const auto& c : *manifest.Capabilities) {
    if (c != "embeddings") return false;
  }
  return true;
}

Router::Router(const storage::ModelStore& store, MLRouterHook hook)
    : store(store), mlHook(std::move(hook)) {}

void Router::SetWeightedRouting(WeightsProbe probe, std::string defaultName) {
  hasWeights = std::move(probe);
  defaultModel = std::move(defaultName);
}

Result<RouteResult> Router::SelectModel(const types::InferRequest& request,
                                        int64_t budgetMB) const {
  std::vector<storage::ModelPtr> models = store.ListModels();
  if (models.empty()) return Fail("no models registered in store");

  const std::string& named = request.Model;
  if (!named.empty() && named != "auto" && named != "default") {
    if (storage::ModelPtr m = store.GetModel(named)) {
      std::string name = m->Name;
      return RouteResult{std::move(name), std::move(m), "Explicit model requested: " + named};
    }
    // A name the catalogue does not know is routed as "auto".
  }

  std::string_view intent;
  double confidence = 1.0;
  types::ModelCapability predicted;  // owns a predictor's capability while `intent` views it
  if (!request.TaskIntent.empty()) {
    intent = request.TaskIntent;
  } else if (mlHook) {
    try {
      if (Result<Prediction> p = mlHook(request.Prompt); p && p->Confidence > 0.8) {
        predicted = std::move(p->Capability);
        intent = predicted;
        confidence = p->Confidence;
      }
    } catch (...) {
      // A throwing predictor counts as a failing one: keyword detection takes over.
    }
  }
  if (intent.empty()) {
    std::span<const types::ChatMessage> messages;
    if (request.Messages) messages = *request.Messages;
    intent = detectIntentFromPrompt(request.Prompt, messages);
  }

  // The installed chat models, when there are any, are the only candidates.
  std::vector<storage::ModelPtr> installed;
  if (hasWeights) {
    for (const auto& m : models) {
      if (!IsEmbeddingModel(*m) && hasWeights(*m)) installed.push_back(m);
    }
  }
  const bool weighted = !installed.empty();
  if (weighted) models = std::move(installed);
  const auto isDefault = [&](const storage::ModelPtr& m) {
    return weighted && !defaultModel.empty() && m->Name == defaultModel;
  };

  const storage::ModelPtr* best = nullptr;
  int64_t bestScore = 0;
  for (const auto& m : models) {
    const int64_t score = capabilityScore(*m, intent);
    if (budgetMB != 0 && m->VRAMRequiredMB > budgetMB) continue;
    if (score > bestScore || (score > 0 && score == bestScore && isDefault(m))) {
      bestScore = score;
      best = &m;
    }
  }

  storage::ModelPtr chosen;
  if (best != nullptr) {
    chosen = *best;
  } else if (weighted) {
    // A miss: the default model, else the installed model that lists "general" earliest, else
    // the first installed.
    chosen = models.front();
    int64_t generalScore = 0;
    for (const auto& m : models) {
      if (isDefault(m)) {
        chosen = m;
        break;
      }
      if (int64_t score = capabilityScore(*m, "general"); score > generalScore) {
        generalScore = score;
        chosen = m;
      }
    }
  } else {
    chosen = store.GetModel(kFallbackModel);
    if (!chosen) chosen = models.front();
  }

  std::string reason =
      fmt::format("Intelligent routing matched intent '{}' (confidence: {:.2f}) to model {} ({})",
                  intent, confidence, chosen->Name, chosen->Tag);
  std::string name = chosen->Name;
  return RouteResult{std::move(name), std::move(chosen), std::move(reason)};
}

}  // namespace tw::routing
