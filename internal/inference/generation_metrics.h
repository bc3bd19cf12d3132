#pragma once
// GenerationMetrics: the figures of the models run from their GGUF files, for the metrics page:
// prompt and generated tokens, time to first token and time per output token, the batch size of
// every decoding step and the prefix cache's hits and reused tokens.
//
// Counters and histograms live here, outside any one model, so that they only ever grow: a model
// that is unloaded takes nothing with it. The gauges (generations running and queued, KV cache
// bytes) are the loaded models' current state and are passed to Render.
//
// Thread-safe: generations record from their own threads and the schedulers from theirs.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tw::inference {

// A Prometheus histogram: cumulative buckets by upper bound, a sum and a count.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);
  // "<name>_bucket{le=...}", "<name>_sum" and "<name>_count" lines, after HELP and TYPE.
  void Render(std::string& page, std::string_view name, std::string_view help) const;
  uint64_t Count() const { return count_; }
  double Sum() const { return sum_; }

 private:
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative; the last is +Inf
  double sum_ = 0;
  uint64_t count_ = 0;
};

// The current state of the loaded models' schedulers.
struct GenerationGauges {
  uint64_t active = 0;            // generations in a batch
  uint64_t queued = 0;            // waiting for a place in one
  uint64_t kvCacheBytes = 0;      // the running generations' KV caches
  uint64_t prefixCacheBytes = 0;  // the KV prefixes kept for reuse
};

// One finished generation's figures.
struct GenerationRecord {
  int64_t promptTokens = 0;
  int64_t reusedTokens = 0;  // of the prompt, from the prefix cache
  int64_t generatedTokens = 0;
  std::chrono::nanoseconds timeToFirstToken{0};
  std::chrono::nanoseconds total{0};  // submission to the end
};

class GenerationMetrics {
 public:
  GenerationMetrics();

  // A generation that ended (for any reason). Its time to first token counts when it generated
  // a token; its time per output token, (total - time to first token) / (tokens - 1), when it
  // generated two or more.
  void RecordGeneration(const GenerationRecord& r);
  // One decoding step of `sequences` generations.
  void RecordStep(int sequences);

  // The page's section: every series with HELP and TYPE, each line ended by a newline, the
  // section preceded by an empty line.
  std::string Render(const GenerationGauges& gauges) const;

 private:
  mutable std::mutex mu_;
  uint64_t promptTokens_ = 0;
  uint64_t generatedTokens_ = 0;
  uint64_t prefixHits_ = 0;
  uint64_t reusedTokens_ = 0;
  Histogram ttft_;
  Histogram tpot_;
  Histogram batch_;
};

}  // namespace tw::inference
