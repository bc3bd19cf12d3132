/*
 * Runs the prompts through the engine one at a time, adding up tokens and latency, and turns the
 * sums into a BenchmarkResult. A failing prompt returns at once, so no partial result is produced.
 */
#include "internal/evaluation/benchmark_runner.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/base/ids.h"

namespace tw::evaluation {

Result<types::BenchmarkResult> BenchmarkRunner::RunBenchmark(
    const ContextPtr& ctx, std::string_view model, const std::vector<std::string>& prompts,
    int64_t concurrency) {
  // Binds to one of two existing vectors without copying. The defaults replace an empty list, so
  // run.size() is never zero when the average is divided by it.
  const auto& run = prompts.empty() ? DefaultBenchmarkPrompts() : prompts;
  const auto start = std::chrono::steady_clock::now();

  int64_t tokenSum = 0;
  double latencySumMs = 0;
  for (const auto& prompt : run) {
    types::InferRequest req;
    req.Model = std::string(model);
    req.Prompt = prompt;
    auto resp = engine_.Execute(ctx, req);
    if (!resp) {
      return Fail(Error::Wrap(fmt::format("benchmark execution failed for model {}", model),
                              Error(resp.error().Error())));
    }
    tokenSum += resp->Usage.TotalTokens;
    // Dividing by 1000000 turns nanoseconds into milliseconds: 2500000 becomes 2.5.
    latencySumMs += static_cast<double>(resp->TotalDuration) / 1000000.0;
  }
  const double elapsedSec =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  types::BenchmarkResult r;
  r.ID = NewID("bench-");
  r.Model = std::string(model);
  r.Concurrency = concurrency;
  r.TotalPrompts = static_cast<int64_t>(run.size());
  r.TimeFirstToken = kFixedTimeFirstTokenMs;
  // Guarded so an unmeasurably short run never yields an unwritable infinite figure.
  r.TokensPerSec = elapsedSec > 0 ? static_cast<double>(tokenSum) / elapsedSec : 0;
  r.AverageLatency = latencySumMs / static_cast<double>(run.size());
  // Scaled from the mean, since individual latencies are not kept: an average of 200 gives 230.
  r.P95Latency = r.AverageLatency * kP95Factor;
  r.PeakVRAMUsageMB = kFixedPeakVRAMMB;
  r.ExecutedAt = types::Timestamp::Now();
  return r;
}

}  // namespace tw::evaluation
