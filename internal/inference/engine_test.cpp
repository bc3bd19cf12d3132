#include "internal/inference/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apps/server/test_graph.h"

namespace tw::inference {
namespace {

using namespace std::chrono_literals;

// A driver whose first `failures` calls fail; it answers "reply to <prompt>" afterwards.
class FakeBackend : public Backend {
 public:
  FakeBackend(std::string id, int failures) : id_(std::move(id)), failures_(failures) {}
  Result<types::InferResponse> Generate(const ContextPtr& ctx, const types::InferRequest& req,
                                        ChunkQueuePtr stream) override {
    int n = calls.fetch_add(1);
    if (onCall) onCall();
    if (stream) {
      for (std::string piece : {"a ", "b"}) {
        types::StreamChunk c;
        c.ID = "fake";
        c.Delta = {"assistant", piece, "", {}};
        if (!stream->Send(c, ctx)) break;
      }
      stream->Close();
    }
    if (n < failures_) return Fail("driver failure " + std::to_string(n + 1));
    types::InferResponse r;
    r.ID = "fake-id";
    r.Model = req.Model;
    r.Choice = {"assistant", "reply to " + formatPromptText(req), "", {}};
    r.Done = true;
    r.RoutingReason = "driver's own reason";
    return r;
  }
  std::string ID() const override { return id_; }
  std::string Name() const override { return "fake"; }

  std::atomic<int> calls{0};
  std::function<void()> onCall;

 private:
  std::string id_;
  int failures_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built =
        server::BuildTestGraph(std::string("tw-engine-") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(built) << built.error().message();
    graph_ = std::move(*built);
    const server::ServerComponents& c = *graph_->components;
    store_ = c.store.get();
    router_ = c.router.get();
    sched_ = c.scheduler.get();
    memory_ = c.memory.get();
    cache_ = c.cache.get();
    engine_ = c.engine.get();
  }

  // Adds a catalogue entry served by driver `backend` and registers a fake driver for it.
  std::shared_ptr<FakeBackend> addFakeModel(const std::string& name, const std::string& backend,
                                            int failures) {
    types::ModelManifest m;
    m.Name = name;
    m.Tag = "t";
    m.Backend = backend;
    m.VRAMRequiredMB = 100;
    m.Capabilities = std::vector<std::string>{"general"};
    EXPECT_TRUE(store_->AddModel(m));
    auto fake = std::make_shared<FakeBackend>(backend.empty() ? "llamacpp" : backend, failures);
    EXPECT_TRUE(engine_->Backends().Register(fake));
    return fake;
  }

  static types::InferRequest request(std::string model, std::string prompt) {
    types::InferRequest r;
    r.Model = std::move(model);
    r.Prompt = std::move(prompt);
    return r;
  }

  std::unique_ptr<server::TestGraph> graph_;
  // Views into graph_.
  storage::ModelStore* store_ = nullptr;
  routing::Router* router_ = nullptr;
  scheduler::GPUScheduler* sched_ = nullptr;
  memory::MemoryEngine* memory_ = nullptr;
  cache::InferenceCache* cache_ = nullptr;
  Engine* engine_ = nullptr;
};

TEST(FormatPromptText, PromptWinsOverMessagesOtherwiseRoleLines) {
  types::InferRequest r;
  r.Prompt = "hi";
  r.Messages = std::vector<types::ChatMessage>{{"user", "x", "", {}}, {"user", "y", "", {}}};
  EXPECT_EQ(formatPromptText(r), "hi");
  r.Prompt.clear();
  r.Messages =
      std::vector<types::ChatMessage>{{"system", "Be brief.", "n", {}}, {"user", "Hello", "", {}}};
  EXPECT_EQ(formatPromptText(r), "system: Be brief.\nuser: Hello");
  r.Messages.reset();
  EXPECT_EQ(formatPromptText(r), "");
}

TEST_F(EngineTest, RetriesOnceAfterAFailureWithAFixedPause) {
  struct Case {
    int failures;
    int wantCalls;
    bool wantOk;
  } cases[] = {{0, 1, true}, {1, 2, true}, {2, 2, false}};
  for (const auto& c : cases) {
    std::string id = "fake" + std::to_string(c.failures);
    auto fake = addFakeModel("m" + std::to_string(c.failures), id, c.failures);
    auto start = std::chrono::steady_clock::now();
    auto res =
        engine_->Execute(Context::Background(), request("m" + std::to_string(c.failures), "p"));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fake->calls.load(), c.wantCalls) << c.failures;
    EXPECT_GE(elapsed, kRetryPause * c.failures) << c.failures;
    ASSERT_EQ(res.has_value(), c.wantOk) << c.failures;
    if (!c.wantOk) {
      EXPECT_EQ(res.error().Code, 500);
      EXPECT_EQ(res.error().Status, "Inference Failure");
      EXPECT_EQ(res.error().Message, "driver failure 2");
      EXPECT_EQ(res.error().Type, "");
    }
  }
  // Only the two successful requests are counted; no slot is left taken.
  EXPECT_EQ(engine_->TotalInferences(), 2);
  EXPECT_EQ(sched_->NormalPrioritySlotsTaken(), 0);
}

TEST_F(EngineTest, SecondIdenticalRequestIsACacheHit) {
  auto fake = addFakeModel("m", "fakecache", 0);
  auto req = request("m", "hello!");  // 6 bytes
  req.SessionID = "s1";
  int hits = 0;
  engine_->SetCacheHitObserver([&] { ++hits; });

  auto first = engine_->Execute(Context::Background(), req);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Model, "m");
  EXPECT_FALSE(first->RoutingReason.ends_with(" (KV Cache Hit)"));
  EXPECT_EQ(memory_->RetrieveContext("s1", "", "").Conversation.size(), 2u);

  auto second = engine_->Execute(Context::Background(), req);
  ASSERT_TRUE(second);
  EXPECT_EQ(fake->calls.load(), 1);
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(second->Choice.Content, "reply to hello!");
  EXPECT_EQ(second->Choice.Role, "assistant");
  EXPECT_EQ(second->Object, "chat.completion");
  EXPECT_TRUE(second->ID.starts_with("chatcmpl-tw-"));
  EXPECT_TRUE(second->Done);
  EXPECT_EQ(second->Model, "m");
  EXPECT_TRUE(second->RoutingReason.ends_with(" (KV Cache Hit)"));
  EXPECT_GT(second->TotalDuration, 0);
  EXPECT_EQ(second->Usage.PromptTokens, 1);
  EXPECT_EQ(second->Usage.CompletionTokens, 3);  // 15 bytes
  EXPECT_EQ(second->Usage.TotalTokens, 5);       // 21 bytes / 4
  EXPECT_EQ(memory_->RetrieveContext("s1", "", "").Conversation.size(), 2u);
  EXPECT_EQ(engine_->TotalInferences(), 2);
}

TEST_F(EngineTest, CacheHitTokenArithmeticCanExceedTheSumByOne) {
  addFakeModel("m", "fakearith", 0);
  cache_->Put("m", "abcdef", "uvwxyz");
  auto res = engine_->Execute(Context::Background(), request("m", "abcdef"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Usage.PromptTokens, 1);
  EXPECT_EQ(res->Usage.CompletionTokens, 1);
  EXPECT_EQ(res->Usage.TotalTokens, 3);
}

TEST_F(EngineTest, ConversationGetsUserThenAssistantAndWorkspaceItemsShowInReason) {
  addFakeModel("m", "fakemem", 0);
  memory_->SaveWorkspaceMemory("w1", "doc one");
  memory_->SaveWorkspaceMemory("w1", "doc two");
  auto req = request("m", "question");
  req.SessionID = "s";
  req.WorkspaceID = "w1";
  auto res = engine_->Execute(Context::Background(), req);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->RoutingReason.ends_with(" [Workspace Context Attached (2 items)]"))
      << res->RoutingReason;
  EXPECT_EQ(res->RoutingReason.find("driver's own reason"), std::string::npos);
  auto conv = memory_->RetrieveContext("s", "", "").Conversation;
  ASSERT_EQ(conv.size(), 2u);
  EXPECT_EQ(conv[0].Role, "user");
  EXPECT_EQ(conv[0].Content, "question");
  EXPECT_EQ(conv[1].Role, "assistant");
  EXPECT_EQ(conv[1].Content, "reply to question");
}

TEST_F(EngineTest, EmptyOrUnknownBackendIdIsServedByTheLlamaCppDriver) {
  auto llama = std::make_shared<FakeBackend>("llamacpp", 0);
  ASSERT_TRUE(engine_->Backends().Register(llama));
  for (std::string backend : {"", "no-such-driver"}) {
    types::ModelManifest m;
    m.Name = "x" + backend;
    m.Backend = backend;
    m.Capabilities = std::vector<std::string>{};
    ASSERT_TRUE(store_->AddModel(m));
    auto res = engine_->Execute(Context::Background(), request(m.Name, "p" + backend));
    ASSERT_TRUE(res);
  }
  EXPECT_EQ(llama->calls.load(), 2);
}

TEST_F(EngineTest, RoutingFailureInBothPaths) {
  for (const auto& m : store_->ListModels()) ASSERT_TRUE(store_->RemoveModel(m->Name));
  auto res = engine_->Execute(Context::Background(), request("", "hi"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Code, 400);
  EXPECT_EQ(res.error().Status, "Bad Request");
  EXPECT_TRUE(res.error().Message.starts_with("model routing failed: ")) << res.error().Message;

  auto out = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
  auto st = engine_->StreamExecute(Context::Background(), request("", "hi"), out);
  EXPECT_FALSE(st);
  EXPECT_TRUE(out->Drained());
  EXPECT_EQ(out->Receive(), std::nullopt);
}

TEST_F(EngineTest, NoSlotBeforeTheDeadlineGives503AndCancellationGives499) {
  addFakeModel("m", "fakeslot", 0);
  // Take every normal slot so the request must wait.
  for (int i = 0; i < scheduler::kNormalPrioritySlots; ++i) {
    ASSERT_TRUE(sched_->AcquireConcurrencySlot(Context::Background(), 0));
  }
  Engine shortDeadline(*router_, *sched_, *memory_, *cache_, 50ms);
  auto res = shortDeadline.Execute(Context::Background(), request("m", "waits"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Code, 503);
  EXPECT_EQ(res.error().Status, "Service Unavailable");
  EXPECT_EQ(res.error().Message, "queue timeout waiting for GPU execution slot");
  for (int i = 0; i < scheduler::kNormalPrioritySlots; ++i) sched_->ReleaseConcurrencySlot(0);

  // A context cancelled during a failed first attempt: the retry is not made, 499.
  auto flaky = addFakeModel("flaky", "fakeflaky", 1);
  auto ctx = Context::WithCancel(Context::Background());
  flaky->onCall = [&] { ctx->Cancel(); };
  auto res2 = engine_->Execute(ctx, request("flaky", "cancelled"));
  ASSERT_FALSE(res2);
  EXPECT_EQ(res2.error().Code, 499);
  EXPECT_EQ(res2.error().Status, "Client Closed Request");
  EXPECT_EQ(res2.error().Message, "inference request cancelled by client");
  EXPECT_EQ(flaky->calls.load(), 1);
  EXPECT_EQ(sched_->NormalPrioritySlotsTaken(), 0);
  EXPECT_EQ(engine_->TotalInferences(), 0);
}

TEST_F(EngineTest, StreamForwardsChunksClosesQueueAndCounts) {
  addFakeModel("m", "fakestream", 0);
  auto out = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
  auto st = engine_->StreamExecute(Context::Background(), request("m", "s"), out);
  EXPECT_TRUE(st);
  std::string text;
  while (auto c = out->Receive()) text += c->Delta.Content;
  EXPECT_EQ(text, "a b");
  EXPECT_EQ(engine_->TotalInferences(), 1);
}

// A request that leaves the choice to the router learns which model answered, plain and
// streamed, from the built-in driver (paced) and from one that streams through a queue.
TEST_F(EngineTest, RepliesNameTheModelThatAnswered) {
  addFakeModel("queued-model", "fakequeued", 0);
  struct Case {
    const char* asked;
    std::string answered;  // empty: the router's choice
  };
  for (Case c : {Case{"auto", ""}, Case{"", ""}, Case{"llama3", "tarnwick-llama3"},
                 Case{"queued-model", "queued-model"}}) {
    if (c.answered.empty()) {
      auto routed =
          router_->SelectModel(request(c.asked, "hello there"), routing::kEngineVRAMBudgetMB);
      ASSERT_TRUE(routed);
      c.answered = routed->ModelName;
      ASSERT_NE(c.answered, c.asked);
    }
    auto plain = engine_->Execute(Context::Background(), request(c.asked, "hello there"));
    ASSERT_TRUE(plain) << c.asked << ": " << plain.error().Message;
    EXPECT_EQ(plain->Model, c.answered) << c.asked;

    auto req = request(c.asked, "hello there");
    req.Stream = true;
    auto opened = engine_->OpenStream(req);
    ASSERT_TRUE(opened) << c.asked;
    std::vector<std::string> models;
    if (opened->paced) {
      while (auto next = opened->paced->Next()) models.push_back(next->chunk.Model);
    } else {
      auto out = std::make_shared<types::ChunkQueue>(types::kChunkQueueCapacity);
      ASSERT_TRUE(engine_->StreamExecute(Context::Background(), req, out)) << c.asked;
      while (auto chunk = out->Receive()) models.push_back(chunk->Model);
    }
    ASSERT_FALSE(models.empty()) << c.asked;
    for (const std::string& m : models) EXPECT_EQ(m, c.answered) << c.asked;
  }
}

TEST_F(EngineTest, StreamEndsWithTheContextErrorWhenCancelled) {
  // The built-in llama.cpp driver paces words 15 ms apart, so cancellation lands mid-stream.
  auto res = NewEngine(*router_, *sched_, *memory_, *cache_);
  auto ctx = Context::WithCancel(Context::Background());
  auto out = std::make_shared<types::ChunkQueue>(1);
  std::jthread reader([&] {
    (void)out->Receive();
    ctx->Cancel();
    while (out->Receive()) {
    }
  });
  auto st = res->StreamExecute(ctx, request("tarnwick-llama3", "hello there"), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_TRUE(out->Closed());
  EXPECT_EQ(res->TotalInferences(), 0);
}

}  // namespace
}  // namespace tw::inference
