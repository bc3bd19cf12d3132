// The native driver through the engine: a tiny chat model's file in the catalogue's folder is run
// by the built-in driver, with real figures, streams equal to plain replies, stop strings, seeds,
// the context bound, load errors and release on unload.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/server/test_graph.h"
#include "internal/inference/engine.h"
#include "internal/inference/native_test_model.h"

namespace tw::inference {
namespace {

class NativeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built =
        server::BuildTestGraph(std::string("tw-native-") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(built) << built.error().message();
    graph_ = std::move(*built);
    const server::ServerComponents& c = *graph_->components;
    engine_ = c.engine.get();
    store_ = c.store.get();
    sched_ = c.scheduler.get();
    ASSERT_NE(engine_->Native(), nullptr);
    std::filesystem::create_directories(graph_->cfg->ModelDir);
  }

  std::string modelPath(const std::string& name) const {
    return graph_->cfg->ModelDir + "/" + name + ".gguf";
  }

  void addModel(const std::string& name, bool writeFile = true) {
    if (writeFile) {
      ASSERT_TRUE(testing::WriteTinyMergesChatModel(modelPath(name)));
    }
    types::ModelManifest m;
    m.Name = name;
    m.Tag = "t";
    m.VRAMRequiredMB = 10;
    m.Capabilities = std::vector<std::string>{"general"};
    ASSERT_TRUE(store_->AddModel(m));
  }

  static types::InferRequest chat(const std::string& model, const std::string& text,
                                  int64_t maxTokens) {
    types::InferRequest r;
    r.Model = model;
    r.Messages = std::vector<types::ChatMessage>{{"user", text, "", {}}};
    r.MaxTokens = maxTokens;
    return r;
  }

  // The streamed text of `req`, and the final chunk.
  std::pair<std::string, types::StreamChunk> stream(const types::InferRequest& req,
                                                    int* pieces = nullptr) {
    auto out = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
    std::string text;
    types::StreamChunk last;
    int n = 0;
    std::jthread reader([&] {
      while (auto c = out->Receive()) {
        if (c->Done) {
          last = *c;
        } else {
          text += c->Delta.Content;
          ++n;
        }
      }
    });
    auto st = engine_->StreamExecute(Context::Background(), req, out);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    reader.join();
    if (pieces != nullptr) *pieces = n;
    return {text, last};
  }

  std::unique_ptr<server::TestGraph> graph_;
  Engine* engine_ = nullptr;
  storage::ModelStore* store_ = nullptr;
  scheduler::GPUScheduler* sched_ = nullptr;
};

TEST_F(NativeEngineTest, PlainReplyHasTheRealFiguresAndTheStreamSendsTheSameText) {
  addModel("tiny");
  auto req = chat("tiny", "hello there", 12);
  auto first = engine_->Execute(Context::Background(), req);
  ASSERT_TRUE(first) << first.error().Message;
  // ChatML around the default-less template: "<|im_start|>user\nhello there<|im_end|>\n"
  // "<|im_start|>assistant\n"; every character is one token but for the merges "he", "er", "Ġt".
  EXPECT_GT(first->PromptEvalCount, 10);
  EXPECT_EQ(first->Usage.PromptTokens, first->PromptEvalCount);
  EXPECT_EQ(first->Usage.CompletionTokens, first->EvalCount);
  EXPECT_GT(first->LoadDuration, 0);
  EXPECT_GE(first->TotalDuration, first->EvalDuration + first->LoadDuration);
  EXPECT_GT(first->TokensPerSec, 0);
  EXPECT_GE(first->VRAMUsageMB, 1);
  if (first->EvalCount == 12) {
    EXPECT_EQ(first->FinishReason, "length");
  } else {
    EXPECT_EQ(first->FinishReason, "stop");
  }

  int pieces = 0;
  auto [text, last] = stream(req, &pieces);
  EXPECT_EQ(text, first->Choice.Content);
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(last.Done);
  ASSERT_TRUE(last.Usage.has_value());
  EXPECT_EQ(last.Usage->PromptTokens, first->PromptEvalCount);
  EXPECT_EQ(last.Usage->CompletionTokens, first->EvalCount);
  EXPECT_EQ(last.FinishReason, first->FinishReason);

  // Resident now: the next plain request loads nothing.
  auto again = engine_->Execute(Context::Background(), chat("tiny", "another prompt", 3));
  ASSERT_TRUE(again) << again.error().Message;
  EXPECT_EQ(again->LoadDuration, 0);
  EXPECT_EQ(engine_->Native()->Loaded(), std::vector<std::string>{"tiny"});
}

TEST_F(NativeEngineTest, StopStringsEndTheReplyAndAreNotEmitted) {
  addModel("tiny");
  auto full = engine_->Execute(Context::Background(), chat("tiny", "go on", 24));
  ASSERT_TRUE(full) << full.error().Message;
  const std::string& text = full->Choice.Content;
  ASSERT_GE(text.size(), 6u);
  // A stop string from the middle of the greedy reply: the reply is what comes before it, and the
  // stream holds back whatever could start it.
  size_t at = text.size() / 2;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  const std::string stop = text.substr(at, end - at);  // one whole character
  auto req = chat("tiny", "go on", 24);
  req.Stop = std::vector<std::string>{stop};
  auto stopped = engine_->Execute(Context::Background(), req);
  ASSERT_TRUE(stopped) << stopped.error().Message;
  EXPECT_EQ(stopped->Choice.Content, text.substr(0, text.find(stop)));
  EXPECT_EQ(stopped->FinishReason, "stop");
  EXPECT_EQ(stream(req).first, stopped->Choice.Content);
}

TEST_F(NativeEngineTest, ASeedMakesSamplingReproducible) {
  addModel("tiny");
  auto sampled = [&](int64_t seed, int64_t maxTokens) {
    auto req = chat("tiny", "tell me", maxTokens);
    req.Temperature = 1.5;
    req.Seed = seed;
    auto r = engine_->Execute(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Message;
    return r ? r->Choice.Content : std::string();
  };
  // Different lengths are different cache keys, so both are generated; the shorter is a prefix.
  const std::string a = sampled(5, 16);
  const std::string b = sampled(5, 24);
  EXPECT_EQ(b.substr(0, a.size()), a);
  EXPECT_NE(sampled(6, 24), b);
}

TEST_F(NativeEngineTest, OnlyReproducibleRequestsUseTheResponseCache) {
  addModel("tiny");
  auto run = [&](std::optional<double> temperature, std::optional<int64_t> seed) {
    auto req = chat("tiny", "cache me", 8);
    if (temperature) req.Temperature = *temperature;
    req.Seed = seed;
    auto r = engine_->Execute(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Message;
    return r ? r->RoutingReason : std::string();
  };
  const auto hit = [](const std::string& reason) {
    return reason.find("Cache Hit") != std::string::npos;
  };
  EXPECT_FALSE(hit(run(std::nullopt, std::nullopt)));
  EXPECT_TRUE(hit(run(std::nullopt, std::nullopt)));  // greedy
  EXPECT_FALSE(hit(run(1.0, 3)));
  EXPECT_TRUE(hit(run(1.0, 3)));  // sampled with a seed
  EXPECT_FALSE(hit(run(1.0, std::nullopt)));
  EXPECT_FALSE(hit(run(1.0, std::nullopt)));  // sampled without one: never cached
}

TEST_F(NativeEngineTest, APromptLongerThanTheContextIsRefusedAtOnce) {
  addModel("tiny");
  auto req = chat("tiny", std::string(300, 'x'), 4);
  auto r = engine_->Execute(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 400);
  EXPECT_EQ(r.error().Message, "prompt is too long: 318 tokens, the context is 256");
}

TEST_F(NativeEngineTest, AFileThatFailsToLoadGives500AndTheNextRequestTriesAgain) {
  addModel("tiny", /*writeFile=*/false);
  {
    // The GGUF magic and version, then a tensor count far beyond the file.
    std::ofstream out(modelPath("tiny"), std::ios::binary);
    const char bad[] = "GGUF\x03\x00\x00\x00\xff\xff\xff\xff\xff\xff\x00\x00\x00\x00\x00\x00";
    out.write(bad, sizeof bad - 1);
  }
  auto r = engine_->Execute(Context::Background(), chat("tiny", "hi", 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 500);
  EXPECT_NE(r.error().Message.find("invalid model file: "), std::string::npos) << r.error().Message;
  EXPECT_EQ(sched_->NormalPrioritySlotsTaken(), 0);

  ASSERT_TRUE(testing::WriteTinyMergesChatModel(modelPath("tiny")));
  auto ok = engine_->Execute(Context::Background(), chat("tiny", "hi", 2));
  EXPECT_TRUE(ok) << ok.error().Message;
}

TEST_F(NativeEngineTest, CancellingAStreamStopsTheGenerationWithinAStep) {
  addModel("tiny");
  auto ctx = Context::WithCancel(Context::Background());
  auto out = std::make_shared<types::ChunkQueue>(1);
  int received = 0;
  std::jthread reader([&] {
    while (auto c = out->Receive()) {
      if (++received == 2) ctx->Cancel();
    }
  });
  auto st = engine_->StreamExecute(ctx, chat("tiny", "a long answer please", 200), out);
  reader.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_LE(received, 4);
  EXPECT_EQ(sched_->NormalPrioritySlotsTaken(), 0);
}

TEST_F(NativeEngineTest, UnloadingReleasesTheMappedModel) {
  addModel("tiny");
  ASSERT_TRUE(engine_->Execute(Context::Background(), chat("tiny", "hi", 2)));
  EXPECT_EQ(engine_->Native()->Loaded().size(), 1u);
  sched_->UnloadModel("tiny");
  EXPECT_TRUE(engine_->Native()->Loaded().empty());
}

}  // namespace
}  // namespace tw::inference
