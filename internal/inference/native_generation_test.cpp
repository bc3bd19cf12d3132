// Native generation through the engine, on tiny random chat models: concurrent requests step
// together in one batch and still give each the reply it gets alone; joining, leaving and
// cancelling mid-batch; reuse of the KV prefixes of earlier turns; the generation metrics.

#include "internal/inference/native_generation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "apps/server/test_graph.h"
#include "internal/inference/native_test_model.h"
#include "internal/kernels/compute_pool.h"

namespace tw::inference {
namespace {

using namespace std::chrono_literals;

struct Ask {
  std::string user;
  int64_t maxTokens = 0;
  std::optional<double> temperature = std::nullopt;  // absent: greedy
  std::optional<int64_t> seed = std::nullopt;
};

types::InferRequest requestOf(const std::vector<types::ChatMessage>& messages, const Ask& a) {
  types::InferRequest r;
  r.Model = "tiny";
  r.Messages = messages;
  r.Messages->push_back(types::ChatMessage{"user", a.user, "", {}});
  r.MaxTokens = a.maxTokens;
  if (a.temperature) r.Temperature = *a.temperature;
  if (a.seed) r.Seed = *a.seed;
  return r;
}

struct Outcome {
  std::string text;
  int64_t completionTokens = 0;
  std::string finishReason;
};

class NativeGenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built =
        server::BuildTestGraph(std::string("tw-native-") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(built) << built.error().message();
    graph_ = std::move(*built);
    const auto path = std::filesystem::path(graph_->cfg->ModelDir) / "tiny.gguf";
    ASSERT_NO_FATAL_FAILURE(testing::WriteTinyChatModel(path, 11));
    types::ModelManifest m;
    m.Name = "tiny";
    m.Tag = "t";
    m.Backend = "llamacpp";
    m.VRAMRequiredMB = 100;
    m.Capabilities = std::vector<std::string>{"general"};
    ASSERT_TRUE(graph_->components->store->AddModel(m));
    target_ = NativeTarget{path.string(), {}};
    engine_ = graph_->components->engine.get();
  }

  // The reply of `r` run alone on a model of its own, with no prefix cache.
  Outcome alone(const types::InferRequest& r) {
    models::SchedulerOptions options;
    options.prefixCacheBytes = 0;
    auto model = LoadNativeModel("tiny", target_, kernels::SharedComputePool(), nullptr, options);
    EXPECT_TRUE(model) << model.error().message();
    if (!model) return {};
    const NativePrompt prompt = BuildNativePrompt(**model, r, "");
    auto reply =
        GenerateNative(Context::Background(), **model, prompt, ResolveGenerationSettings(r), {});
    EXPECT_TRUE(reply) << reply.error().Message;
    if (!reply) return {};
    return Outcome{reply->text, reply->completionTokens, reply->finishReason};
  }

  Outcome plain(const types::InferRequest& r) {
    auto res = engine_->Execute(Context::Background(), r);
    EXPECT_TRUE(res) << res.error().Message;
    if (!res) return {};
    return Outcome{res->Choice.Content, res->EvalCount, res->FinishReason};
  }

  // Streams `r` through a queue of `capacity` chunks; `onChunk(n)` runs after the n-th text chunk
  // (from 1). The outcome's text is the chunks joined.
  Outcome streamed(const types::InferRequest& r, const ContextPtr& ctx = Context::Background(),
                   const std::function<void(int)>& onChunk = {}, Status* status = nullptr,
                   size_t capacity = types::kChunkQueueCapacity) {
    auto queue = std::make_shared<types::ChunkQueue>(capacity);
    Status st;
    std::thread producer([&] { st = engine_->StreamExecute(ctx, r, queue); });
    Outcome out;
    int chunks = 0;
    while (auto chunk = queue->Receive()) {
      if (chunk->Done) {
        if (chunk->Usage) out.completionTokens = chunk->Usage->CompletionTokens;
        out.finishReason = chunk->FinishReason;
        continue;
      }
      out.text += chunk->Delta.Content;
      if (onChunk) onChunk(++chunks);
    }
    producer.join();
    if (status != nullptr) {
      *status = st;
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    return out;
  }

  std::string metricsPage() { return graph_->components->exporter->Render(); }

  std::unique_ptr<server::TestGraph> graph_;
  NativeTarget target_;
  Engine* engine_ = nullptr;
};

// The value of an unlabelled series, or of a labelled one given whole ("x_bucket{le=\"1\"}").
double seriesValue(const std::string& page, const std::string& series) {
  const size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(page.c_str() + at + series.size() + 2, nullptr);
}

void expectSame(const Outcome& got, const Outcome& want, const std::string& what) {
  EXPECT_EQ(got.text, want.text) << what;
  EXPECT_EQ(got.completionTokens, want.completionTokens) << what;
  EXPECT_EQ(got.finishReason, want.finishReason) << what;
}

// One long stream runs while others, greedy and seeded, join after its first tokens and leave
// (at their token limits) while it goes on: every reply equals the one it gets alone, and the
// steps did batch several generations.
TEST_F(NativeGenerationTest, BatchedRepliesEqualTheirRepliesAlone) {
  const types::InferRequest lead = requestOf({}, {"tell me a long story", 160, {}, {}});
  std::vector<types::InferRequest> joiners;
  for (int i = 0; i < 6; ++i) {
    Ask a{"question " + std::to_string(i), 8 + 5 * i, {}, {}};
    if (i % 2 == 1) {
      a.temperature = 0.9;
      a.seed = 100 + i;
    }
    joiners.push_back(requestOf({}, a));
  }

  std::vector<Outcome> got(joiners.size());
  std::vector<std::thread> threads;
  const Outcome leadGot = streamed(lead, Context::Background(), [&](int n) {
    if (n != 2) return;
    for (size_t i = 0; i < joiners.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = plain(joiners[i]); });
    }
  });
  for (auto& t : threads) t.join();

  expectSame(leadGot, alone(lead), "the long stream");
  for (size_t i = 0; i < joiners.size(); ++i) {
    expectSame(got[i], alone(joiners[i]), "request " + std::to_string(i));
  }
  const std::string page = metricsPage();
  const double steps = seriesValue(page, "tarnwick_batch_size_count");
  const double sequences = seriesValue(page, "tarnwick_batch_size_sum");
  EXPECT_GT(steps, 0);
  EXPECT_GT(sequences, steps) << "no step held more than one generation";
}

// A stop string met mid-batch ends that reply where it ends alone (the string left out, finish
// "stop"), while a neighbour runs on.
TEST_F(NativeGenerationTest, StopStringMidBatchCutsAsAlone) {
  types::InferRequest r = requestOf({}, {"stop somewhere", 48});
  const Outcome free = alone(r);
  size_t at = 8;
  while (at + 1 < free.text.size() &&
         !(std::isalnum(static_cast<unsigned char>(free.text[at])) &&
           std::isalnum(static_cast<unsigned char>(free.text[at + 1])))) {
    ++at;
  }
  ASSERT_LT(at + 1, free.text.size()) << "no two ASCII characters to stop at in " << free.text;
  r.Stop = std::vector<std::string>{free.text.substr(at, 2)};
  const Outcome want = alone(r);
  EXPECT_EQ(want.finishReason, "stop");
  EXPECT_EQ(want.text, free.text.substr(0, free.text.find(r.Stop->front())));

  const types::InferRequest neighbour = requestOf({}, {"keep going", 80});
  Outcome cut;
  std::thread t([&] { cut = streamed(r); });
  const Outcome other = streamed(neighbour);
  t.join();
  expectSame(cut, want, "the stopped stream");
  expectSame(other, alone(neighbour), "its neighbour");
}

// A stream cancelled mid-batch stops within a step and fails with the context's error; the
// others' replies are unchanged.
TEST_F(NativeGenerationTest, CancelMidBatchLeavesTheOthersIntact) {
  const types::InferRequest victim = requestOf({}, {"cancel me", 300, {}, {}});
  const types::InferRequest a = requestOf({}, {"first", 60, {}, {}});
  const types::InferRequest b = requestOf({}, {"second", 60, 0.7, 5});
  Outcome gotA, gotB;
  std::thread ta([&] { gotA = streamed(a); });
  std::thread tb([&] { gotB = streamed(b); });
  // The victim's own reply runs to more than 4 chunks. Through a queue of one chunk its stream is
  // at most one chunk ahead of this reader, so the cancel after the third always lands before the
  // reply ends, however fast the model is.
  ASSERT_GT(alone(victim).completionTokens, 4);
  auto ctx = Context::WithCancel(Context::Background());
  Status st;
  const Outcome cut = streamed(
      victim, ctx,
      [&](int n) {
        if (n == 3) ctx->Cancel();
      },
      &st, 1);
  ta.join();
  tb.join();
  EXPECT_FALSE(st);
  EXPECT_TRUE(cut.finishReason.empty()) << "a cancelled stream has no final chunk";
  EXPECT_LT(cut.text.size(), 300u);
  expectSame(gotA, alone(a), "first");
  expectSame(gotB, alone(b), "second");
}

// Past its deadline a generation ends with what it has and finish reason "length", whether the
// deadline comes while it runs or while it waits for a place in a full batch. The model here has
// no end ids, so only the deadline (or the far token limit) ends a generation.
TEST_F(NativeGenerationTest, DeadlineEndsTheReplyAsLength) {
  const auto path = graph_->dir / "long.gguf";
  ASSERT_NO_FATAL_FAILURE(testing::WriteTinyChatModel(path, 12, 4096));
  models::SchedulerOptions options;
  options.maxBatch = 1;
  auto loaded = LoadNativeModel("long", NativeTarget{path.string(), {}},
                                kernels::SharedComputePool(), nullptr, options);
  ASSERT_TRUE(loaded) << loaded.error().message();
  (*loaded)->endIds.clear();
  const NativeModel& model = **loaded;
  const types::InferRequest r = requestOf({}, {"go on", 4000});
  const NativePrompt prompt = BuildNativePrompt(model, r, "");
  const GenerationSettings settings = ResolveGenerationSettings(r);

  // Running: cut by its deadline long before 4000 tokens.
  auto running = GenerateNative(Context::WithTimeout(Context::Background(), 30ms), model, prompt,
                                settings, {});
  ASSERT_TRUE(running) << running.error().Message;
  EXPECT_EQ(running->finishReason, "length");
  EXPECT_LT(running->completionTokens, 4000);

  // Queued behind a generation that holds the batch's one place until it is cancelled.
  auto holderCtx = Context::WithCancel(Context::Background());
  std::atomic<bool> holding{false};
  std::expected<NativeReply, types::APIError> held;
  std::thread holder([&] {
    held = GenerateNative(holderCtx, model, prompt, settings, [&](std::string_view) {
      holding = true;
      return true;
    });
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  auto queued = GenerateNative(Context::WithTimeout(Context::Background(), 20ms), model, prompt,
                               settings, {});
  const bool holderStillRunning = model.scheduler->Stats().active == 1;
  holderCtx->Cancel();
  holder.join();
  ASSERT_TRUE(queued) << queued.error().Message;
  EXPECT_TRUE(holderStillRunning);
  EXPECT_EQ(queued->finishReason, "length");
  EXPECT_EQ(queued->completionTokens, 0);
  EXPECT_EQ(queued->text, "");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Code, 499);
}

// The next turn of a chat repeats the conversation: it reuses the KV entries of the first
// turn's prompt and reply, reports how many, and gives the tokens of a cold run.
TEST_F(NativeGenerationTest, NextTurnReusesThePrefixAndGivesTheColdReply) {
  const types::InferRequest turn1 = requestOf({{"system", "be brief", "", {}}}, {"hello", 24});
  auto first = engine_->Execute(Context::Background(), turn1);
  ASSERT_TRUE(first) << first.error().Message;
  EXPECT_EQ(first->PromptCachedCount, 0);
  ASSERT_TRUE(first->Usage.CachedTokens.has_value());
  EXPECT_EQ(*first->Usage.CachedTokens, 0);

  std::vector<types::ChatMessage> history = *turn1.Messages;
  history.push_back(types::ChatMessage{"assistant", first->Choice.Content, "", {}});
  const types::InferRequest turn2 = requestOf(history, {"and then?", 24});
  auto second = engine_->Execute(Context::Background(), turn2);
  ASSERT_TRUE(second) << second.error().Message;
  // At least the system turn, the first user turn and the assistant header are shared: one
  // token a byte, the markers one token each.
  const std::string shared =
      "<|im_start|>system\nbe brief<|im_end|>\n<|im_start|>user\nhello"
      "<|im_end|>\n<|im_start|>assistant\n";
  const auto sharedTokens = static_cast<int64_t>(shared.size() - 3 * (12 - 1) - 2 * (10 - 1));
  EXPECT_GE(second->PromptCachedCount, sharedTokens);
  EXPECT_LT(second->PromptCachedCount, second->PromptEvalCount);
  EXPECT_EQ(second->Usage.CachedTokens, second->PromptCachedCount);
  expectSame(Outcome{second->Choice.Content, second->EvalCount, second->FinishReason}, alone(turn2),
             "second turn");
}

// TW_MAX_BATCH bounds the generations of a step and TW_PREFIX_CACHE_MB the bytes of KV prefixes
// kept, here well below what the replies leave behind (about 1 KB a token).
TEST_F(NativeGenerationTest, SettingsBoundTheBatchAndThePrefixCache) {
  ::setenv("TW_MAX_BATCH", "2", 1);
  ::setenv("TW_PREFIX_CACHE_MB", "1", 1);
  std::vector<std::thread> threads;
  std::vector<Outcome> got(16);
  std::vector<types::InferRequest> requests;
  for (int i = 0; i < 16; ++i) {
    requests.push_back(requestOf({}, {"long " + std::to_string(i), 200, 1.0, i}));
  }
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { got[i] = plain(requests[i]); });
  for (auto& t : threads) t.join();
  ::unsetenv("TW_MAX_BATCH");
  ::unsetenv("TW_PREFIX_CACHE_MB");
  const std::string page = metricsPage();
  const double tokens = seriesValue(page, "tarnwick_prompt_tokens_total") +
                        seriesValue(page, "tarnwick_generated_tokens_total");
  ASSERT_GT(tokens * 1024, double(1 << 20)) << "the generations leave too little to evict";
  EXPECT_EQ(seriesValue(page, "tarnwick_batch_size_bucket{le=\"2\"}"),
            seriesValue(page, "tarnwick_batch_size_count"));
  EXPECT_GT(seriesValue(page, "tarnwick_batch_size_sum"),
            seriesValue(page, "tarnwick_batch_size_count"));
  const double kept = seriesValue(page, "tarnwick_prefix_cache_bytes");
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, double(1 << 20));
}

// The metrics page counts what the replies say (each request a different one, so none comes
// from the response cache; all but the first share the ChatML head with an earlier one), and
// promtool finds nothing wrong with the new series.
TEST_F(NativeGenerationTest, MetricsCountTheGenerations) {
  int64_t prompt = 0, completion = 0, cached = 0, hits = 0, firstTokens = 0, perToken = 0;
  for (const char* user : {"one", "two", "three", "four"}) {
    auto r = engine_->Execute(Context::Background(), requestOf({}, {user, 6}));
    ASSERT_TRUE(r) << r.error().Message;
    prompt += r->PromptEvalCount;
    completion += r->EvalCount;
    cached += r->PromptCachedCount;
    hits += r->PromptCachedCount > 0 ? 1 : 0;
    firstTokens += r->EvalCount >= 1 ? 1 : 0;
    perToken += r->EvalCount >= 2 ? 1 : 0;
  }
  const std::string page = metricsPage();
  EXPECT_GT(hits, 0);
  EXPECT_EQ(seriesValue(page, "tarnwick_prompt_tokens_total"), double(prompt));
  EXPECT_EQ(seriesValue(page, "tarnwick_generated_tokens_total"), double(completion));
  EXPECT_EQ(seriesValue(page, "tarnwick_prefix_cache_hits_total"), double(hits));
  EXPECT_EQ(seriesValue(page, "tarnwick_prefix_cache_reused_tokens_total"), double(cached));
  EXPECT_EQ(seriesValue(page, "tarnwick_time_to_first_token_seconds_count"), double(firstTokens));
  EXPECT_EQ(seriesValue(page, "tarnwick_time_per_output_token_seconds_count"), double(perToken));
  EXPECT_EQ(seriesValue(page, "tarnwick_generations_running"), 0);
  EXPECT_EQ(seriesValue(page, "tarnwick_generations_queued"), 0);
  EXPECT_EQ(seriesValue(page, "tarnwick_kv_cache_bytes"), 0);
  EXPECT_GT(seriesValue(page, "tarnwick_prefix_cache_bytes"), 0);
  // Every step advanced one generation: the sequential requests never overlapped.
  EXPECT_EQ(seriesValue(page, "tarnwick_batch_size_bucket{le=\"1\"}"),
            seriesValue(page, "tarnwick_batch_size_count"));
}

// promtool, when installed, parses the page without error and has no remark on the series of
// native generation (the older series may draw naming remarks).
TEST_F(NativeGenerationTest, MetricsPagePassesPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  auto r = engine_->Execute(Context::Background(), requestOf({}, {"count me", 4}));
  ASSERT_TRUE(r) << r.error().Message;
  const std::string page = metricsPage();
  const auto file = graph_->dir / "metrics.txt";
  const auto report = graph_->dir / "promtool.txt";
  std::ofstream(file) << page;
  const std::string cmd =
      "promtool check metrics < '" + file.string() + "' > '" + report.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(report);
  std::string line, remarks;
  while (std::getline(in, line)) {
    // A remark names its series first ("name: text"); the older series are allowed theirs.
    const bool older = line.starts_with("tarnwick_uptime_seconds") ||
                       line.starts_with("tarnwick_gpu_vram_used_mb") ||
                       line.starts_with("tarnwick_active_loaded_models") ||
                       line.starts_with("tarnwick_cache_hits_total");
    if (!older) remarks += line + "\n";
  }
  EXPECT_TRUE(remarks.empty()) << "promtool (exit " << rc << "):\n" << remarks << page;
  EXPECT_NE(page.find("tarnwick_time_to_first_token_seconds_bucket"), std::string::npos);
}

}  // namespace
}  // namespace tw::inference
