#include "internal/models/batch_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tw::models {
namespace {

constexpr int kDefaultMaxBatch = 16;
constexpr int kMaxMaxBatch = 4096;

using Clock = std::chrono::steady_clock;

}  // namespace

int MaxBatchFromEnvironment() {
  const char* env = std::getenv("TW_MAX_BATCH");
  if (env == nullptr) return kDefaultMaxBatch;
  int n = 0;
  const char* end = env + std::strlen(env);
  const auto [ptr, ec] = std::from_chars(env, end, n);
  if (ec != std::errc() || ptr != end || n <= 0) return kDefaultMaxBatch;
  return std::min(n, kMaxMaxBatch);
}

struct BatchScheduler::Pending {
  GenerationRequest request;
  Clock::time_point submitted;
};

struct BatchScheduler::Running {
  Generation gen;
  std::function<void(int32_t)> onToken;
  std::function<void(const GenerationSummary&)> onDone;
  Clock::time_point submitted;
  Clock::time_point admitted;
};

BatchScheduler::BatchScheduler(std::shared_ptr<const DecoderModel> model,
                               kernels::ComputePool& pool, SchedulerOptions options,
                               std::function<void(const StepInfo&)> onStep)
    : model_(std::move(model)),
      pool_(pool),
      options_([&] {
        SchedulerOptions o = options;
        o.maxBatch = std::max(o.maxBatch, 1);
        o.promptSlice = std::max<int64_t>(o.promptSlice, 1);
        return o;
      }()),
      onStep_(std::move(onStep)),
      prefix_(options_.prefixCacheBytes),
      thread_([this](std::stop_token stop) { loop(stop); }) {}

BatchScheduler::~BatchScheduler() {
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The thread has ended: what it left running or queued is cancelled here.
  for (Running& r : running_) {
    r.gen.Cancel();
    SequenceBatch unused;
    r.gen.Prepare(0, unused);
    retire(r);
  }
  running_.clear();
  std::deque<Pending> queue;
  {
    std::lock_guard lock(mu_);
    queue.swap(queue_);
  }
  for (Pending& p : queue) finishQueued(p, FinishReason::Cancelled, std::nullopt);
}

Result<std::shared_ptr<GenerationHandle>> BatchScheduler::Submit(GenerationRequest request) {
  if (auto ok = Generation::CheckPrompt(*model_, request.prompt); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (request.options.maxTokens < 0) {
    return Fail(fmt::format("max tokens {} is negative", request.options.maxTokens));
  }
  if (request.options.cancel == nullptr) {
    request.options.cancel = std::make_shared<std::atomic<bool>>(false);
  }
  auto handle = std::make_shared<GenerationHandle>(request.options.cancel);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Pending{std::move(request), Clock::now()});
    stats_.queued = queue_.size();
  }
  wake_.notify_one();
  return handle;
}

SchedulerStats BatchScheduler::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

namespace {

bool cancelledWhileQueued(const GenerationRequest& r) {
  return r.options.cancel->load(std::memory_order_relaxed) ||
         (r.options.context != nullptr && r.options.context->Done());
}

}  // namespace

void BatchScheduler::loop(std::stop_token stop) {
  std::deque<Pending> admitted;
  std::vector<Pending> dropped;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      if (running_.empty()) {
        wake_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (stop.stop_requested()) return;
      }
      // A generation cancelled while it waits leaves the queue now, not when a place frees.
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (cancelledWhileQueued(it->request)) {
          dropped.push_back(std::move(*it));
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
      const size_t room = static_cast<size_t>(options_.maxBatch) - running_.size();
      for (size_t i = 0; i < room && !queue_.empty(); ++i) {
        admitted.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      stats_.queued = queue_.size();
    }
    for (Pending& p : dropped) finishQueued(p, FinishReason::Cancelled, std::nullopt);
    dropped.clear();
    admit(admitted);
    if (!running_.empty()) step();
  }
}

void BatchScheduler::finishQueued(Pending& p, FinishReason reason, std::optional<Error> error) {
  if (!p.request.onDone) return;
  GenerationSummary s;
  s.finish = reason;
  s.error = std::move(error);
  s.promptTokens = static_cast<int64_t>(p.request.prompt.size());
  s.total = s.timeToFirstToken = s.queued = Clock::now() - p.submitted;
  p.request.onDone(s);
}

// Starts the admitted generations, each from the longest prefix the cache holds of its prompt.
void BatchScheduler::admit(std::deque<Pending>& admitted) {
  for (Pending& p : admitted) {
    const auto limit = static_cast<int64_t>(p.request.prompt.size()) - 1;
    std::optional<KVCache> prefix;
    if (auto hit = prefix_.Lookup(p.request.prompt, p.request.options.cacheType, limit)) {
      prefix = std::move(hit->cache);
    }
    auto gen = Generation::Start(model_, std::move(p.request.prompt), std::move(p.request.options),
                                 std::move(prefix));
    if (!gen) {
      finishQueued(p, FinishReason::Failed, gen.error());
      continue;
    }
    const Clock::time_point now = Clock::now();
    running_.push_back(Running{std::move(*gen), std::move(p.request.onToken),
                               std::move(p.request.onDone), p.submitted, now});
  }
  admitted.clear();
}

void BatchScheduler::step() {
  const Clock::time_point start = Clock::now();
  batch_.clear();
  members_.clear();
  int64_t promptBudget = options_.promptSlice;
  int64_t promptTokens = 0;
  for (size_t i = 0; i < running_.size(); ++i) {
    Generation& g = running_[i].gen;
    const bool prompt = g.inPrompt();
    SequenceBatch seq;
    if (!g.Prepare(prompt ? promptBudget : 0, seq)) continue;
    if (prompt) {
      promptBudget -= static_cast<int64_t>(seq.tokens.size());
      promptTokens += static_cast<int64_t>(seq.tokens.size());
    }
    batch_.push_back(seq);
    members_.push_back(i);
  }
  int64_t tokens = 0;
  for (const SequenceBatch& s : batch_) tokens += static_cast<int64_t>(s.tokens.size());
  uint64_t generated = 0;
  if (!batch_.empty()) {
    if (auto ok = model_->Forward(pool_, batch_, scratch_); !ok) {
      for (const size_t i : members_) running_[i].gen.Abort(ok.error());
    } else {
      for (const size_t i : members_) {
        Running& r = running_[i];
        if (const auto token = r.gen.Complete()) {
          ++generated;
          if (r.onToken) r.onToken(*token);
        }
      }
    }
  }
  // Finished generations leave now, their caches going to the prefix cache; they hear of it once
  // the figures below count them.
  std::vector<std::pair<std::function<void(const GenerationSummary&)>, GenerationSummary>> ended;
  for (Running& r : running_) {
    if (r.gen.finished()) ended.emplace_back(std::move(r.onDone), summarize(r));
  }
  const uint64_t finished = ended.size();
  std::erase_if(running_, [](const Running& r) { return r.gen.finished(); });
  uint64_t kvBytes = 0;
  for (const Running& r : running_) kvBytes += r.gen.cache().bytes();
  const auto duration = Clock::now() - start;
  {
    std::lock_guard lock(mu_);
    if (!batch_.empty()) {
      ++stats_.steps;
      stats_.stepSequences += batch_.size();
      stats_.stepTokens += static_cast<uint64_t>(tokens);
      stats_.lastStepSequences = batch_.size();
    }
    stats_.promptTokens += static_cast<uint64_t>(promptTokens);
    stats_.generatedTokens += generated;
    stats_.finished += finished;
    stats_.prefixLookups = prefix_.lookups();
    stats_.prefixHits = prefix_.hits();
    stats_.prefixReusedTokens = prefix_.reusedTokens();
    stats_.active = running_.size();
    stats_.kvBytes = kvBytes;
    stats_.prefixCacheBytes = prefix_.bytes();
  }
  if (onStep_ && !batch_.empty()) {
    onStep_(StepInfo{static_cast<int>(batch_.size()), tokens, promptTokens,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(duration)});
  }
  for (auto& [onDone, summary] : ended) {
    if (onDone) onDone(summary);
  }
}

void BatchScheduler::retire(Running& r) {
  GenerationSummary s = summarize(r);
  if (r.onDone) r.onDone(s);
}

GenerationSummary BatchScheduler::summarize(Running& r) {
  const Clock::time_point now = Clock::now();
  GenerationSummary s;
  s.finish = r.gen.finishReason();
  s.error = r.gen.error();
  const auto& tokens = r.gen.tokens();
  s.promptTokens = r.gen.promptTokens();
  s.reusedTokens = r.gen.reusedTokens();
  s.generated.assign(tokens.begin() + s.promptTokens, tokens.end());
  s.queued = r.admitted - r.submitted;
  s.timeToFirstToken = r.gen.firstTokenTime().value_or(now) - r.submitted;
  s.total = now - r.submitted;
  if (s.finish != FinishReason::Failed) {
    prefix_.Insert(std::vector<int32_t>(tokens.begin(), tokens.end()), r.gen.TakeCache());
  }
  return s;
}

}  // namespace tw::models
