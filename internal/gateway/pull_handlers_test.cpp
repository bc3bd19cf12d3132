// Hub pulls through the route table in-process, against a fake hub on 127.0.0.1: the event
// stream, the refusals before it, the waiting room and the cancel route.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "apps/server/test_graph.h"
#include "internal/gateway/in_process.h"
#include "internal/gateway/server.h"
#include "internal/hub/hub_client_testing.h"
#include "internal/hub/tiny_repos_testing.h"
#include "tests/support/temp_dir.h"

namespace tw::gateway {
namespace {

using hub::testing::FakeHub;
using namespace std::chrono_literals;

class PullHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("TW_HUB_URL", hub.URL());
    env.Set("XDG_CACHE_HOME", cache.Path());
    auto built = server::BuildTestGraph("tw-pull-handlers-test",
                                        [](config::Config& c) { c.MaxConcurrentPulls = 1; });
    ASSERT_TRUE(built) << built.error().message();
    graph = std::move(*built);
    store = graph->components->store.get();
    server = graph->components->gateway.get();
  }

  void addRepo(const std::string& repo, std::string_view architecture) {
    for (auto& [path, content] : hub::testing::TinyRepoFiles(architecture)) {
      hub.AddFile(repo, path, content, path.ends_with(".safetensors"));
    }
  }

  void post(ResponseRecorder& w, const std::string& path, std::string body) {
    Request r;
    r.method = "POST";
    r.path = r.target = path;
    r.peer = "127.0.0.1:40000";
    r.body = std::move(body);
    ServeInProcess(server->Routes(), w, r);
  }

  // The events of a pull stream, parsed.
  static std::vector<boost::json::object> events(const ResponseRecorder& w) {
    std::vector<boost::json::object> out;
    std::string_view body = w.Body();
    for (size_t at = body.find("data: "); at != std::string_view::npos;
         at = body.find("data: ", at)) {
      const size_t end = body.find("\n\n", at);
      out.push_back(boost::json::parse(body.substr(at + 6, end - at - 6)).as_object());
      at = end;
    }
    return out;
  }
  static std::string status(const boost::json::object& e) {
    return std::string(e.at("status").as_string());
  }

  size_t weightFetches() {
    size_t n = 0;
    for (const auto& r : hub.Server().Requests()) {
      n += r.method == "GET" && r.path.ends_with("/model.safetensors");
    }
    return n;
  }

  template <class Pred>
  static bool waitFor(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  tw::testing::ScopedEnv env;
  tw::testing::TempDir cache;
  FakeHub hub;
  std::unique_ptr<server::TestGraph> graph;
  storage::ModelStore* store = nullptr;
  Server* server = nullptr;
};

TEST_F(PullHandlersTest, HubPullStreamsProgressConversionAndCompletion) {
  addRepo("org/Tiny", "LlamaForCausalLM");
  struct Case {
    std::string body, name, quantization;
  };
  const Case cases[] = {
      {R"({"name":"hf.co/org/Tiny"})", "tiny", "Q8_0"},
      {R"({"name":"mine","repo":"org/Tiny","quantization":"f16"})", "mine", "F16"},
      {R"({"name":"viaurl","url":"hf.co/org/Tiny:q4_0"})", "viaurl", "Q4_0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ResponseRecorder w;
    post(w, "/v1/pull", c.body);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    const auto evs = events(w);
    ASSERT_GE(evs.size(), 3u) << w.Body();
    const auto& progress = evs.front();
    EXPECT_EQ(status(progress), "downloading weight shards");
    for (const char* key : {"bytes_per_second", "downloaded", "eta_seconds", "percent", "total"}) {
      EXPECT_TRUE(progress.contains(key)) << key;
    }
    bool complete = false, converting = false;
    for (const auto& e : evs) {
      if (status(e) == "downloading weight shards" && e.at("downloaded") == e.at("total")) {
        complete = true;
      }
      converting |= status(e) == "converting to " + c.quantization;
    }
    EXPECT_TRUE(complete);
    EXPECT_TRUE(converting);
    EXPECT_EQ(boost::json::serialize(evs.back()),
              R"({"message":"model pull complete","status":"success"})");
    auto entry = store->GetModel(c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Quantization, c.quantization);
  }
}

TEST_F(PullHandlersTest, RefusalsComeBeforeTheStreamAndBeforeAnyWeight) {
  addRepo("org/neox", "GPTNeoXForCausalLM");
  addRepo("org/gated", "LlamaForCausalLM");
  hub.Gate("org/gated", "hf_secret");
  struct Case {
    std::string body;
    int code;
    std::string message, type;
  };
  const Case cases[] = {
      {R"({"repo":"org/neox"})", 400, "unsupported architecture GPTNeoXForCausalLM",
       "InvalidPayload"},
      {R"({"name":"hf.co/org"})", 400, "", "InvalidPayload"},
      {R"({"repo":"org/absent"})", 404, "", "ModelNotFound"},
      {R"({"repo":"org/gated"})", 403, "", "HubAccessDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ResponseRecorder w;
    post(w, "/v1/pull", c.body);
    EXPECT_EQ(w.Code(), c.code) << w.Body();
    const auto reply = boost::json::parse(w.Body()).as_object();
    EXPECT_EQ(reply.at("type"), c.type.c_str());
    if (!c.message.empty()) {
      EXPECT_EQ(reply.at("message"), c.message.c_str());
    }
  }
  EXPECT_EQ(weightFetches(), 0u);
  EXPECT_EQ(store->GetModel("neox"), nullptr);
}

TEST_F(PullHandlersTest, PullsBeyondTheSlotWaitTheirTurnAndCanBeCancelled) {
  addRepo("org/slow", "LlamaForCausalLM");
  addRepo("org/next", "LlamaForCausalLM");
  addRepo("org/dropped", "LlamaForCausalLM");
  hub.Stall("model.safetensors", 1000);  // the first pull's weights stall...
  ResponseRecorder slow, next, dropped;
  std::thread a([&] { post(slow, "/v1/pull", R"({"repo":"org/slow"})"); });
  ASSERT_TRUE(waitFor([&] { return weightFetches() >= 1; }));
  hub.Unstall("model.safetensors");  // ...and it holds the only slot

  // The same catalogue name again while it runs.
  ResponseRecorder twice;
  post(twice, "/v1/pull", R"({"name":"slow","repo":"org/next"})");
  EXPECT_EQ(twice.Code(), 409) << twice.Body();

  std::thread b([&] { post(next, "/v1/pull", R"({"repo":"org/next"})"); });
  ASSERT_TRUE(waitFor([&] { return store->Downloads().Queued() == 1; }));
  std::thread c([&] { post(dropped, "/v1/pull", R"({"repo":"org/dropped"})"); });
  ASSERT_TRUE(waitFor([&] { return store->Downloads().Queued() == 2; }));

  struct Cancel {
    std::string name;
    int code;
  };
  for (const Cancel& k : {Cancel{"dropped", 200}, Cancel{"slow", 200}, Cancel{"absent", 404}}) {
    ResponseRecorder w;
    post(w, "/v1/pull/cancel", R"({"name":")" + k.name + R"("})");
    EXPECT_EQ(w.Code(), k.code) << k.name << ": " << w.Body();
    if (k.code == 200) {
      EXPECT_EQ(w.Body(), R"({"cancelled":true,"name":")" + k.name + "\"}\n");
    }
  }
  a.join();
  b.join();
  c.join();

  const auto slowEvents = events(slow);
  ASSERT_FALSE(slowEvents.empty());
  EXPECT_EQ(
      boost::json::serialize(slowEvents.back()),
      R"({"error":"failed downloading model.safetensors: context canceled","status":"error"})");
  const auto droppedEvents = events(dropped);
  ASSERT_EQ(droppedEvents.size(), 2u) << dropped.Body();
  EXPECT_EQ(boost::json::serialize(droppedEvents[0]), R"({"position":2,"status":"queued"})");
  EXPECT_EQ(boost::json::serialize(droppedEvents[1]),
            R"({"error":"pull cancelled","status":"error"})");
  const auto nextEvents = events(next);
  ASSERT_FALSE(nextEvents.empty());
  EXPECT_EQ(boost::json::serialize(nextEvents.front()), R"({"position":1,"status":"queued"})");
  EXPECT_EQ(status(nextEvents.back()), "success") << next.Body();
  EXPECT_NE(store->GetModel("next"), nullptr);
  EXPECT_EQ(store->GetModel("slow"), nullptr);
  EXPECT_EQ(store->GetModel("dropped"), nullptr);
  EXPECT_EQ(store->Downloads().InUse(), 0);
}

// A pull of a file at an address stops on the cancel route too, leaving no entry and no file.
TEST_F(PullHandlersTest, AnAddressPullIsCancelledByTheCancelRoute) {
  hub.AddFile("files/big", "big.gguf", std::string(200000, 'x'), false);
  hub.Stall("big.gguf", 1000);
  ResponseRecorder pull;
  std::thread a([&] {
    post(pull, "/v1/pull",
         R"({"name":"big","url":")" + hub.URL() + R"(/files/big/resolve/main/big.gguf"})");
  });
  ASSERT_TRUE(waitFor([&] { return store->Downloads().InUse() == 1; }));
  ResponseRecorder cancel;
  post(cancel, "/v1/pull/cancel", R"({"name":"big"})");
  EXPECT_EQ(cancel.Code(), 200) << cancel.Body();
  a.join();
  hub.Unstall("big.gguf");
  const auto got = events(pull);
  ASSERT_FALSE(got.empty()) << pull.Body();
  EXPECT_EQ(status(got.back()), "error") << pull.Body();
  EXPECT_TRUE(std::string(got.back().at("error").as_string()).ends_with(": context canceled"))
      << pull.Body();
  EXPECT_EQ(store->GetModel("big"), nullptr);
  for (const auto& f : std::filesystem::directory_iterator(graph->cfg->ModelDir)) {
    EXPECT_EQ(f.path().filename().string().find("big"), std::string::npos) << f.path();
  }
  // Ended: nothing to cancel any more.
  ResponseRecorder again;
  post(again, "/v1/pull/cancel", R"({"name":"big"})");
  EXPECT_EQ(again.Code(), 404);
}

// A stream that would otherwise stay silent longer than the write timeout gets comment lines.
TEST(PullBoardTest, KeepAliveFillsOnlyIdleOpenStreams) {
  PullBoard board(std::chrono::milliseconds(20));
  auto idle = std::make_shared<PieceQueue>(4);
  auto closed = std::make_shared<PieceQueue>(4);
  board.KeepAlive(idle);
  board.KeepAlive(closed);
  closed->Close();
  std::optional<Piece> got;
  for (int i = 0; i < 500 && !got; ++i) {
    got = idle->TryReceive();
    if (!got) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<std::string>(*got), ": keep-alive\n\n");
  // Nothing is added while something waits to be read.
  ASSERT_TRUE(idle->Send(Piece{std::string("data: {}\n\n")}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(idle->Size(), 1u);
  EXPECT_EQ(closed->Size(), 0u);
}

}  // namespace
}  // namespace tw::gateway
