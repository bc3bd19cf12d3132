#pragma once
// BatchScheduler: continuous batching of the generations of one loaded model, on its own thread.
//
// Each step gathers the next token of every running generation, plus slices of the prompts still
// to compute (at most `promptSlice` prompt tokens per step, the oldest prompt first, so a long
// prompt never holds the running streams up for more than one slice), into one
// DecoderModel::Forward: one matrix product per weight for all of them. A submitted generation
// joins at the next step while fewer than `maxBatch` run; a finished or cancelled one leaves at
// once. Every generation's tokens are exactly those it would produce alone.
//
// Finished generations leave their KV caches (prompt and reply) in the scheduler's prefix cache;
// a new generation whose prompt starts with such tokens forks those entries instead of computing
// them.
//
// Callbacks run on the scheduler's thread, never under its lock, and must be short; they may call
// GenerationHandle::Cancel and Submit. A generation's onDone comes after Stats() counts its end
// (its tokens, its step, its cache gone from the running ones). A generation cancelled while it
// is queued leaves the queue at the next step. Destroying the scheduler stops its thread after the
// step in progress; generations still queued or running finish as Cancelled (their onDone is
// called).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/kernels/compute_pool.h"
#include "internal/models/decoder_model.h"
#include "internal/models/generation.h"
#include "internal/models/prefix_cache.h"

namespace tw::models {

// TW_MAX_BATCH when set to a positive number, else 16.
int MaxBatchFromEnvironment();

struct SchedulerOptions {
  int maxBatch = MaxBatchFromEnvironment();  // generations that step together
  int64_t promptSlice = 256;                 // prompt tokens computed per step, at most
  size_t prefixCacheBytes = PrefixCacheBytesFromEnvironment();
};

struct GenerationSummary {
  FinishReason finish = FinishReason::Running;
  std::optional<Error> error;  // when finish is Failed
  std::vector<int32_t> generated;
  int64_t promptTokens = 0;
  int64_t reusedTokens = 0;            // prompt tokens whose KV entries came from the prefix cache
  std::chrono::nanoseconds queued{0};  // submission to the first step
  std::chrono::nanoseconds timeToFirstToken{0};  // submission to the first token (or the end)
  std::chrono::nanoseconds total{0};             // submission to the end
};

struct GenerationRequest {
  std::vector<int32_t> prompt;
  GenerationOptions options;
  // Each generated token, in order; then onDone once. Either may be empty.
  std::function<void(int32_t token)> onToken;
  std::function<void(const GenerationSummary&)> onDone;
};

class GenerationHandle {
 public:
  explicit GenerationHandle(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  // Stops the generation before its next step; onDone still follows, as Cancelled.
  void Cancel() { flag_->store(true, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Cumulative counters and current gauges, for the metrics page.
struct SchedulerStats {
  uint64_t promptTokens = 0;     // prompt tokens computed (reused ones excluded)
  uint64_t generatedTokens = 0;  // tokens yielded
  uint64_t steps = 0;            // Forward calls
  uint64_t stepSequences = 0;    // sum over steps of the sequences in the step
  uint64_t stepTokens = 0;       // sum over steps of the tokens in the step
  uint64_t lastStepSequences = 0;
  uint64_t finished = 0;
  uint64_t prefixLookups = 0;
  uint64_t prefixHits = 0;
  uint64_t prefixReusedTokens = 0;
  uint64_t active = 0;   // running generations
  uint64_t queued = 0;   // submitted, waiting for a place in the batch
  uint64_t kvBytes = 0;  // the running generations' caches
  uint64_t prefixCacheBytes = 0;
};

// What each step did, for histograms (batch size per step, time per output token).
struct StepInfo {
  int sequences = 0;
  int64_t tokens = 0;
  int64_t promptTokens = 0;
  std::chrono::nanoseconds duration{0};
};

class BatchScheduler {
 public:
  // The model and pool must outlive the scheduler. `onStep`, when given, is called after every
  // step on the scheduler's thread.
  BatchScheduler(std::shared_ptr<const DecoderModel> model, kernels::ComputePool& pool,
                 SchedulerOptions options = {}, std::function<void(const StepInfo&)> onStep = {});
  ~BatchScheduler();
  BatchScheduler(const BatchScheduler&) = delete;
  BatchScheduler& operator=(const BatchScheduler&) = delete;

  // Queues a generation. The prompt is checked at once (Generation::CheckPrompt; a negative
  // maxTokens is refused too); on success the handle can cancel it, and its tokens and summary
  // arrive through the request's callbacks.
  Result<std::shared_ptr<GenerationHandle>> Submit(GenerationRequest request);

  SchedulerStats Stats() const;
  const SchedulerOptions& options() const { return options_; }

 private:
  struct Pending;
  struct Running;

  void loop(std::stop_token stop);
  void admit(std::deque<Pending>& admitted);
  void step();
  // A finished generation's summary; its cache goes to the prefix cache.
  GenerationSummary summarize(Running& r);
  // summarize, then its onDone.
  void retire(Running& r);
  // Ends a generation that never ran: its onDone, with `reason`.
  void finishQueued(Pending& p, FinishReason reason, std::optional<Error> error);

  std::shared_ptr<const DecoderModel> model_;
  kernels::ComputePool& pool_;
  const SchedulerOptions options_;
  std::function<void(const StepInfo&)> onStep_;

  mutable std::mutex mu_;  // guards queue_ and stats_
  std::condition_variable_any wake_;
  std::deque<Pending> queue_;
  SchedulerStats stats_;

  // The scheduler thread's own state.
  std::vector<Running> running_;
  PrefixCache prefix_;
  ForwardScratch scratch_;
  std::vector<SequenceBatch> batch_;
  std::vector<size_t> members_;

  std::jthread thread_;  // last: started after everything above, stopped and joined first
};

}  // namespace tw::models
