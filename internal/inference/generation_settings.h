#pragma once
// The generation settings of a request: the check both API surfaces run before anything else
// (settings this server cannot serve, or out of range, are refused with 400 rather than
// ignored), and the settings as a model run from a file uses them, defaults applied.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/types/records.h"

namespace tw::inference {

struct SettingProblem {
  std::string param;    // the request field at fault ("n", "temperature", ...)
  std::string message;  // the reply's message
};

// Nothing when every setting can be served. Refused: n above 1, a non-empty tools list, a
// tool_choice other than "none" or "auto", a response_format other than {"type": "text"},
// logprobs, and values out of range (negative max_tokens, temperature outside [0, 2], top_p or
// min_p outside [0, 1], top_k below -1, penalties outside [-2, 2], a repetition penalty that is
// negative or above 10).
std::optional<SettingProblem> CheckGenerationSettings(const types::InferRequest& request);

inline constexpr int kDefaultTopK = 40;
inline constexpr int kRepeatLastN = 64;

struct GenerationSettings {
  double temperature = 0;   // 0: greedy
  int topK = kDefaultTopK;  // 0: no cut
  double topP = 1;
  double minP = 0;
  double repetitionPenalty = 1;
  double frequencyPenalty = 0;
  double presencePenalty = 0;
  std::optional<uint64_t> seed;
  int64_t maxTokens = 0;  // 0: the rest of the context
  std::vector<std::string> stop;

  // A sampled request without a seed: its reply is not reproducible, so it is neither answered
  // from the response cache nor stored in it.
  bool Reproducible() const { return temperature <= 0 || seed.has_value(); }
};

// The request's settings with defaults applied. On the OpenAI-compatible surface an absent
// temperature is 1; on the native surface an absent or zero temperature is greedy.
// max_completion_tokens wins over max_tokens. Empty stop strings are dropped.
GenerationSettings ResolveGenerationSettings(const types::InferRequest& request);

}  // namespace tw::inference
