#include "internal/inference/generation_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tw::inference {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::Observe(double value) {
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  ++counts_[static_cast<size_t>(bucket)];
  sum_ += value;
  ++count_;
}

void Histogram::Render(std::string& page, std::string_view name, std::string_view help) const {
  auto out = std::back_inserter(page);
  fmt::format_to(out, "\n# HELP {} {}\n# TYPE {} histogram\n", name, help, name);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i];
    fmt::format_to(out, "{}_bucket{{le=\"{}\"}} {}\n", name, bounds_[i], cumulative);
  }
  fmt::format_to(out, "{}_bucket{{le=\"+Inf\"}} {}\n{}_sum {}\n{}_count {}\n", name, count_, name,
                 sum_, name, count_);
}

GenerationMetrics::GenerationMetrics()
    : ttft_({0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}),
      tpot_({0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5}),
      batch_({1, 2, 4, 8, 16, 32, 64, 128, 256}) {}

void GenerationMetrics::RecordGeneration(const GenerationRecord& r) {
  std::lock_guard lock(mu_);
  promptTokens_ += static_cast<uint64_t>(std::max<int64_t>(r.promptTokens, 0));
  generatedTokens_ += static_cast<uint64_t>(std::max<int64_t>(r.generatedTokens, 0));
  if (r.reusedTokens > 0) {
    ++prefixHits_;
    reusedTokens_ += static_cast<uint64_t>(r.reusedTokens);
  }
  if (r.generatedTokens >= 1)
    ttft_.Observe(std::chrono::duration<double>(r.timeToFirstToken).count());
  if (r.generatedTokens >= 2) {
    const std::chrono::duration<double> decoding = r.total - r.timeToFirstToken;
    tpot_.Observe(decoding.count() / static_cast<double>(r.generatedTokens - 1));
  }
}

void GenerationMetrics::RecordStep(int sequences) {
  std::lock_guard lock(mu_);
  batch_.Observe(static_cast<double>(sequences));
}

std::string GenerationMetrics::Render(const GenerationGauges& gauges) const {
  std::string page;
  page.reserve(4096);
  auto out = std::back_inserter(page);
  const auto series = [&](std::string_view name, std::string_view type, std::string_view help,
                          uint64_t value) {
    fmt::format_to(out, "\n# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name,
                   value);
  };
  std::lock_guard lock(mu_);
  series("tarnwick_prompt_tokens_total", "counter",
         "Prompt tokens of finished generations, reused ones included", promptTokens_);
  series("tarnwick_generated_tokens_total", "counter", "Tokens generated", generatedTokens_);
  ttft_.Render(page, "tarnwick_time_to_first_token_seconds",
               "Time from a generation's submission to its first token");
  tpot_.Render(page, "tarnwick_time_per_output_token_seconds",
               "Mean time between a generation's tokens after the first");
  series("tarnwick_generations_running", "gauge", "Generations in a decoding batch", gauges.active);
  series("tarnwick_generations_queued", "gauge", "Generations waiting for a place in a batch",
         gauges.queued);
  batch_.Render(page, "tarnwick_batch_size", "Generations advanced together by one decoding step");
  series("tarnwick_kv_cache_bytes", "gauge", "Bytes of the running generations' KV caches",
         gauges.kvCacheBytes);
  series("tarnwick_prefix_cache_bytes", "gauge", "Bytes of the KV prefixes kept for reuse",
         gauges.prefixCacheBytes);
  series("tarnwick_prefix_cache_hits_total", "counter",
         "Generations that reused KV entries of an earlier one", prefixHits_);
  series("tarnwick_prefix_cache_reused_tokens_total", "counter",
         "Prompt tokens whose KV entries were reused instead of computed", reusedTokens_);
  return page;
}

}  // namespace tw::inference
