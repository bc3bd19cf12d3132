#include "internal/inference/generation_settings.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>

namespace tw::inference {
namespace {

std::optional<SettingProblem> outside(std::string_view param, double v, double lo, double hi) {
  if (std::isnan(v) || v < lo || v > hi) {
    return SettingProblem{std::string(param),
                          fmt::format("{} must be between {} and {}, got {}", param, lo, hi, v)};
  }
  return std::nullopt;
}

bool isNoLogprobs(const boost::json::value& v) {
  if (v.is_null()) return true;
  if (v.is_bool()) return !v.get_bool();
  if (v.is_int64()) return v.get_int64() == 0;
  if (v.is_uint64()) return v.get_uint64() == 0;
  return false;
}

}  // namespace

std::optional<SettingProblem> CheckGenerationSettings(const types::InferRequest& r) {
  if (r.N > 1) {
    return SettingProblem{"n", fmt::format("n = {} is not supported: this server returns one "
                                           "choice per request",
                                           r.N)};
  }
  if (r.N < 0) return SettingProblem{"n", "n must be at least 1"};
  if (r.Tools && !r.Tools->is_null() && !(r.Tools->is_array() && r.Tools->get_array().empty())) {
    return SettingProblem{"tools", "tools are not supported by this server"};
  }
  if (r.ToolChoice && !r.ToolChoice->is_null()) {
    const auto& tc = *r.ToolChoice;
    if (!tc.is_string() || (tc.get_string() != "none" && tc.get_string() != "auto")) {
      return SettingProblem{"tool_choice",
                            "tool_choice other than \"none\" is not supported by this server"};
    }
  }
  if (r.ResponseFormat) {
    auto type = r.ResponseFormat->find("type");
    if (type == r.ResponseFormat->end() || type->second != "text") {
      return SettingProblem{"response_format",
                            "response_format other than {\"type\": \"text\"} is not supported by "
                            "this server"};
    }
  }
  if (r.Logprobs && !isNoLogprobs(*r.Logprobs)) {
    return SettingProblem{"logprobs", "logprobs are not supported by this server"};
  }
  if (r.MaxTokens < 0) return SettingProblem{"max_tokens", "max_tokens must not be negative"};
  if (r.MaxCompletionTokens < 0) {
    return SettingProblem{"max_completion_tokens", "max_completion_tokens must not be negative"};
  }
  if (auto p = outside("temperature", r.Temperature, 0, 2)) return p;
  if (auto p = outside("top_p", r.TopP, 0, 1)) return p;
  if (auto p = outside("min_p", r.MinP, 0, 1)) return p;
  if (r.TopK < -1) return SettingProblem{"top_k", "top_k must be -1 (no cut), 0 or more"};
  if (auto p = outside("frequency_penalty", r.FrequencyPenalty, -2, 2)) return p;
  if (auto p = outside("presence_penalty", r.PresencePenalty, -2, 2)) return p;
  if (auto p = outside("repetition_penalty", r.RepetitionPenalty, 0, 10)) return p;
  return std::nullopt;
}

GenerationSettings ResolveGenerationSettings(const types::InferRequest& r) {
  GenerationSettings s;
  s.temperature = r.TemperatureDefaultsToOne ? 1.0 : r.Temperature;
  s.topK = r.TopK == 0 ? kDefaultTopK : (r.TopK < 0 ? 0 : static_cast<int>(r.TopK));
  s.topP = (r.TopP <= 0 || r.TopP > 1) ? 1.0 : r.TopP;
  s.minP = r.MinP;
  s.repetitionPenalty = r.RepetitionPenalty > 0 ? r.RepetitionPenalty : 1.0;
  s.frequencyPenalty = r.FrequencyPenalty;
  s.presencePenalty = r.PresencePenalty;
  if (r.Seed) s.seed = static_cast<uint64_t>(*r.Seed);
  s.maxTokens = r.MaxCompletionTokens > 0 ? r.MaxCompletionTokens : r.MaxTokens;
  if (r.Stop) {
    for (const auto& stop : *r.Stop) {
      if (!stop.empty()) s.stop.push_back(stop);
    }
  }
  return s;
}

}  // namespace tw::inference
