#include "internal/models/batch_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "internal/models/prefix_cache.h"
#include "internal/models/tiny_model_test_util.h"

namespace tw::models {
namespace {

using gguf::WeightType;
using testing::BuildTinyModel;
using testing::LoadTiny;
using testing::TinyConfig;
using testing::TinyModel;

GenerationOptions Opts(int64_t maxTokens) {
  GenerationOptions o;
  o.maxTokens = maxTokens;
  return o;
}

SchedulerOptions Sched(int maxBatch, int64_t promptSlice = 256, size_t prefixBytes = 16 << 20) {
  SchedulerOptions o;
  o.maxBatch = maxBatch;
  o.promptSlice = promptSlice;
  o.prefixCacheBytes = prefixBytes;
  return o;
}

// A seeded draw from softmax(logits / 0.8): a sampler with state, like the real one.
TokenSampler SeededSampler(uint64_t seed) {
  return [state = seed * 0x9E3779B97F4A7C15ull + 1](std::span<float> logits,
                                                    std::span<const int32_t>) mutable {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double u = double(state >> 11) / double(uint64_t{1} << 53);
    const float mx = *std::max_element(logits.begin(), logits.end());
    double sum = 0;
    for (const float l : logits) sum += std::exp((l - mx) / 0.8);
    double acc = 0;
    for (size_t i = 0; i < logits.size(); ++i) {
      acc += std::exp((logits[i] - mx) / 0.8) / sum;
      if (u < acc) return static_cast<int32_t>(i);
    }
    return static_cast<int32_t>(logits.size() - 1);
  };
}

// Collects every generation's tokens and summary; waits (bounded) for the expected count.
class Collector {
 public:
  GenerationRequest Request(int id, std::vector<int32_t> prompt, GenerationOptions o,
                            std::function<void(int, size_t)> onToken = {}) {
    GenerationRequest r;
    r.prompt = std::move(prompt);
    r.options = std::move(o);
    r.onToken = [this, id, onToken](int32_t t) {
      size_t n;
      {
        std::lock_guard lock(mu_);
        tokens_[id].push_back(t);
        n = tokens_[id].size();
      }
      if (onToken) onToken(id, n);
    };
    r.onDone = [this, id](const GenerationSummary& s) {
      std::lock_guard lock(mu_);
      done_[id] = s;
      cv_.notify_all();
    };
    return r;
  }
  bool Wait(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return done_.size() >= n; });
  }
  std::vector<int32_t> tokens(int id) {
    std::lock_guard lock(mu_);
    return tokens_[id];
  }
  GenerationSummary summary(int id) {
    std::lock_guard lock(mu_);
    return done_.at(id);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::vector<int32_t>> tokens_;
  std::map<int, GenerationSummary> done_;
};

class BatchSchedulerTest : public ::testing::Test {
 protected:
  BatchSchedulerTest()
      : m_(BuildTinyModel([] {
          TinyConfig s;
          s.type = WeightType::Q8_0;
          s.context = 256;
          return s;
        }())),
        model_(LoadTiny(m_)),
        pool_(3) {}

  std::vector<int32_t> Solo(const std::vector<int32_t>& prompt, const GenerationOptions& o) {
    auto g = Generation::Start(model_, prompt, o);
    EXPECT_TRUE(g.has_value());
    ForwardScratch scratch;
    std::vector<int32_t> out;
    while (!g->finished()) {
      auto t = g->Step(pool_, scratch);
      EXPECT_TRUE(t.has_value());
      if (t && *t) out.push_back(**t);
    }
    return out;
  }

  static std::vector<int32_t> Prompt(int seed, size_t n) {
    std::vector<int32_t> p;
    for (size_t i = 0; i < n; ++i) p.push_back(static_cast<int32_t>((seed * 131 + i * 37) % 320));
    return p;
  }

  TinyModel m_;
  std::shared_ptr<DecoderModel> model_;
  kernels::ComputePool pool_;
};

// Generations of different prompt lengths, greedy and seeded, submitted together, joining while
// others run (from a token callback) and with prompts computed in small slices: each gets the
// tokens it gets alone.
TEST_F(BatchSchedulerTest, BatchedOutputEqualsSolo) {
  std::vector<std::pair<std::vector<int32_t>, GenerationOptions>> reqs;
  for (int i = 0; i < 6; ++i) {
    GenerationOptions o = Opts(6 + i * 3);
    if (i % 2 == 1) o.sampler = SeededSampler(static_cast<uint64_t>(i));
    reqs.emplace_back(Prompt(i, 3 + static_cast<size_t>(i) * 9), o);
  }
  std::vector<std::vector<int32_t>> want;
  for (const auto& [p, o] : reqs) want.push_back(Solo(p, o));

  std::vector<int> maxSequences(1, 0);
  BatchScheduler sched(model_, pool_, Sched(4, 7), [&](const StepInfo& s) {
    maxSequences[0] = std::max(maxSequences[0], s.sequences);
    EXPECT_LE(s.promptTokens, 7);
  });
  Collector c;
  // Requests 0-2 at once; 3-5 join when request 0 has produced two tokens.
  BatchScheduler* s = &sched;
  auto joinLater = [&, s](int id, size_t n) {
    if (id != 0 || n != 2) return;
    for (int j = 3; j < 6; ++j) {
      EXPECT_TRUE(s->Submit(c.Request(j, reqs[size_t(j)].first, reqs[size_t(j)].second)));
    }
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        sched.Submit(c.Request(i, reqs[size_t(i)].first, reqs[size_t(i)].second,
                               i == 0 ? std::function<void(int, size_t)>(joinLater) : nullptr)));
  }
  ASSERT_TRUE(c.Wait(6));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.tokens(i), want[size_t(i)]);
    const GenerationSummary sum = c.summary(i);
    EXPECT_EQ(sum.generated, want[size_t(i)]);
    EXPECT_EQ(sum.finish, FinishReason::Length);
    EXPECT_EQ(sum.promptTokens, static_cast<int64_t>(reqs[size_t(i)].first.size()));
  }
  EXPECT_EQ(maxSequences[0], 4);
  const SchedulerStats st = sched.Stats();
  uint64_t generated = 0, prompt = 0;
  for (int i = 0; i < 6; ++i) {
    generated += want[size_t(i)].size();
    prompt += reqs[size_t(i)].first.size() - static_cast<uint64_t>(c.summary(i).reusedTokens);
  }
  EXPECT_EQ(st.generatedTokens, generated);
  EXPECT_EQ(st.promptTokens, prompt);
  EXPECT_EQ(st.finished, 6u);
  EXPECT_EQ(st.active, 0u);
  EXPECT_EQ(st.queued, 0u);
  EXPECT_EQ(st.kvBytes, 0u);
}

// A generation cancelled mid-batch leaves at once; the others are unaffected.
TEST_F(BatchSchedulerTest, CancelMidBatch) {
  const GenerationOptions o = Opts(12);
  std::vector<std::vector<int32_t>> want;
  for (int i = 0; i < 3; ++i) want.push_back(Solo(Prompt(i, 10), o));

  BatchScheduler sched(model_, pool_, Sched(8));
  Collector c;
  std::shared_ptr<GenerationHandle> victim;
  std::mutex mu;
  auto cancelAt3 = [&](int, size_t n) {
    if (n != 3) return;
    std::lock_guard lock(mu);
    victim->Cancel();
  };
  {
    std::lock_guard lock(mu);
    for (int i = 0; i < 3; ++i) {
      auto h = sched.Submit(c.Request(
          i, Prompt(i, 10), o, i == 1 ? std::function<void(int, size_t)>(cancelAt3) : nullptr));
      ASSERT_TRUE(h.has_value());
      if (i == 1) victim = *h;
    }
  }
  ASSERT_TRUE(c.Wait(3));
  EXPECT_EQ(c.summary(1).finish, FinishReason::Cancelled);
  EXPECT_EQ(c.tokens(1), std::vector<int32_t>(want[1].begin(), want[1].begin() + 3));
  EXPECT_EQ(c.tokens(0), want[0]);
  EXPECT_EQ(c.tokens(2), want[2]);
}

// A generation cancelled while it waits for a place in a full batch leaves the queue at once,
// while the batch's one generation is still running, and never runs.
TEST_F(BatchSchedulerTest, CancelWhileQueuedEndsAtOnce) {
  BatchScheduler sched(model_, pool_, Sched(1));
  Collector c;
  auto ctx = Context::WithCancel(Context::Background());
  GenerationOptions waiting = Opts(4);
  waiting.context = ctx;
  std::shared_ptr<GenerationHandle> queued;
  std::atomic<int> runningTokensAtCancel{-1};
  auto cancelAt2 = [&](int, size_t n) {
    if (n == 2) {
      runningTokensAtCancel = static_cast<int>(n);
      ctx->Cancel();
    }
  };
  ASSERT_TRUE(sched.Submit(c.Request(0, Prompt(0, 10), Opts(200), cancelAt2)).has_value());
  ASSERT_TRUE(sched.Submit(c.Request(1, Prompt(1, 10), waiting)).has_value());
  ASSERT_TRUE(c.Wait(2));
  EXPECT_EQ(c.summary(1).finish, FinishReason::Cancelled);
  EXPECT_TRUE(c.tokens(1).empty());
  EXPECT_EQ(runningTokensAtCancel.load(), 2);
  // The running one was still going when the queued one ended: it ends by its own length.
  EXPECT_EQ(c.summary(0).finish, FinishReason::Length);
  EXPECT_LT(c.summary(1).total, c.summary(0).total);
}

// A chat's next turn (prompt + reply + more) and a prompt sharing only the start reuse cached KV
// entries, with the cold run's tokens.
TEST_F(BatchSchedulerTest, PrefixReuseGivesTheColdTokens) {
  const GenerationOptions o = Opts(5);
  BatchScheduler sched(model_, pool_, Sched(16, 256, 64 << 20));
  Collector c;
  const std::vector<int32_t> turn1 = Prompt(1, 20);
  ASSERT_TRUE(sched.Submit(c.Request(0, turn1, o)));
  ASSERT_TRUE(c.Wait(1));
  EXPECT_EQ(c.summary(0).reusedTokens, 0);

  std::vector<int32_t> turn2 = turn1;
  const auto reply = c.tokens(0);
  turn2.insert(turn2.end(), reply.begin(), reply.end());
  turn2.insert(turn2.end(), {9, 8, 7});
  std::vector<int32_t> sibling(turn1.begin(), turn1.begin() + 12);
  sibling.insert(sibling.end(), {4, 4, 4, 4});
  ASSERT_TRUE(sched.Submit(c.Request(1, turn2, o)));
  ASSERT_TRUE(c.Wait(2));
  ASSERT_TRUE(sched.Submit(c.Request(2, sibling, o)));
  ASSERT_TRUE(c.Wait(3));

  // The reply's last token was never fed, so the turn reuses all but it.
  EXPECT_EQ(c.summary(1).reusedTokens, static_cast<int64_t>(turn1.size() + reply.size()) - 1);
  EXPECT_EQ(c.summary(2).reusedTokens, 12);
  EXPECT_EQ(c.tokens(1), Solo(turn2, o));
  EXPECT_EQ(c.tokens(2), Solo(sibling, o));
  const SchedulerStats st = sched.Stats();
  EXPECT_EQ(st.prefixLookups, 3u);
  EXPECT_EQ(st.prefixHits, 2u);
  EXPECT_EQ(st.prefixReusedTokens, static_cast<uint64_t>(c.summary(1).reusedTokens + 12));
  EXPECT_GT(st.prefixCacheBytes, 0u);
  EXPECT_LE(st.prefixCacheBytes, uint64_t{64} << 20);
}

TEST_F(BatchSchedulerTest, RefusesBadRequestsAtSubmit) {
  BatchScheduler sched(model_, pool_);
  Collector c;
  const auto tooLong = sched.Submit(c.Request(0, std::vector<int32_t>(257, 1), {}));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message(), "prompt is too long: 257 tokens, the context is 256");
  const auto negative = sched.Submit(c.Request(1, {1, 2}, Opts(-3)));
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message(), "max tokens -3 is negative");
}

// Destroying the scheduler ends what is queued or running as Cancelled, each with its onDone.
TEST_F(BatchSchedulerTest, ShutdownCancelsWhatIsLeft) {
  Collector c;
  {
    BatchScheduler sched(model_, pool_, Sched(1));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(sched.Submit(c.Request(i, Prompt(i, 6), GenerationOptions{})));
    }
  }
  ASSERT_TRUE(c.Wait(3));
  for (int i = 0; i < 3; ++i) {
    const auto s = c.summary(i);
    EXPECT_TRUE(s.finish == FinishReason::Cancelled || s.finish == FinishReason::Length) << i;
  }
  EXPECT_EQ(c.summary(2).finish, FinishReason::Cancelled);
}

// The byte bound holds after every insertion; the least recently used entries go first, and an
// entry covered by a longer one is dropped.
TEST(PrefixCacheTest, BoundedLeastRecentlyUsed) {
  const KVCacheShape shape{1, 1, 8};
  const auto cacheOf = [&](int64_t tokens) {
    KVCache c(shape, 64, KVCacheType::F32, 4);
    EXPECT_TRUE(c.Reserve(tokens).has_value());
    c.Append(tokens);
    return c;
  };
  const size_t page = 4 * 2 * 8 * sizeof(float);
  PrefixCache cache(5 * page);
  const auto seq = [](int32_t first, int64_t n) {
    std::vector<int32_t> s;
    for (int64_t i = 0; i < n; ++i) s.push_back(first + static_cast<int32_t>(i));
    return s;
  };
  cache.Insert(seq(0, 8), cacheOf(8));    // 2 pages
  cache.Insert(seq(100, 8), cacheOf(8));  // 2 pages
  EXPECT_EQ(cache.bytes(), 4 * page);
  ASSERT_TRUE(cache.Lookup(seq(0, 6), KVCacheType::F32, 100));  // 0.. is now the most recent
  cache.Insert(seq(200, 8), cacheOf(8));                        // over the bound: 100.. goes
  EXPECT_EQ(cache.bytes(), 4 * page);
  EXPECT_LE(cache.bytes(), cache.maxBytes());
  EXPECT_FALSE(cache.Lookup(seq(100, 8), KVCacheType::F32, 100));
  const auto hit = cache.Lookup(seq(0, 8), KVCacheType::F32, 5);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->tokens, 5);  // the limit
  EXPECT_EQ(hit->cache.size(), 5);
  EXPECT_FALSE(cache.Lookup(seq(0, 8), KVCacheType::F16, 100));  // another type

  // A longer entry with the same start replaces the shorter one.
  cache.Insert(seq(0, 12), cacheOf(12));  // 3 pages, with 200.. just within the bound
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_EQ(cache.bytes(), 5 * page);
  // One above the bound alone is not kept.
  cache.Insert(seq(300, 24), cacheOf(24));
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_EQ(cache.Lookup(seq(0, 20), KVCacheType::F32, 100)->tokens, 12);
  EXPECT_EQ(cache.hits(), 3u);
  EXPECT_EQ(cache.lookups(), 5u);
  EXPECT_EQ(cache.reusedTokens(), 6u + 5u + 12u);
}

}  // namespace
}  // namespace tw::models
