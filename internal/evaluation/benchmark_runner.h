#pragma once
// BenchmarkRunner: measures a model by running a fixed set of prompts, one after another,
// through the full inference path, and summarises the replies into a BenchmarkResult.
// The runner stores nothing; the caller records the result.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/inference/engine.h"
#include "pkg/types/records.h"

namespace tw::evaluation {

// The prompts used when the caller gives none, in this order.
inline const std::vector<std::string>& DefaultBenchmarkPrompts() {
  static const std::vector<std::string> prompts = {
      "Explain Quantum Computing in simple terms.",
      "Write a Go function for concurrent worker pool.",
      "Solve equation: 3x + 12 = 45.",
  };
  return prompts;
}

inline constexpr double kFixedTimeFirstTokenMs = 12.4;
inline constexpr double kP95Factor = 1.15;
inline constexpr int64_t kFixedPeakVRAMMB = 5600;

class BenchmarkRunner {
 public:
  explicit BenchmarkRunner(inference::Engine& engine) : engine_(engine) {}

  // Runs every prompt (the defaults when `prompts` is empty) for `model` with the caller's
  // context. The first failing prompt ends the run with "benchmark execution failed for model
  // <model>: <engine error text>", the engine's error attached as the cause.
  Result<types::BenchmarkResult> RunBenchmark(const ContextPtr& ctx, std::string_view model,
                                              const std::vector<std::string>& prompts,
                                              int64_t concurrency);

 private:
  inference::Engine& engine_;
};

}  // namespace tw::evaluation
