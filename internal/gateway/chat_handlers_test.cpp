// The chat completion, runtime control and embeddings handlers, driven in-process through the
// route table with a real engine over a temporary catalogue.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>

#include "internal/cache/inference_cache.h"
#include "internal/gateway/gateway_stack_test_base.h"
#include "internal/gateway/in_process.h"
#include "internal/gateway/server.h"
#include "internal/memory/memory_engine.h"
#include "internal/routing/router.h"

namespace tw::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HandlersTest : public GatewayStackTest {
 protected:
  void SetUp() override { BuildStack("tw-handlers-test"); }

  Request Make(std::string method, std::string target, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.target = target;
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.peer = "127.0.0.1:40000";
    r.body = std::move(body);
    r.ctx = Context::WithCancel(Context::Background());
    return r;
  }
  ResponseRecorder Do(std::string method, std::string target, std::string body = "") {
    ResponseRecorder w;
    Request r = Make(std::move(method), std::move(target), std::move(body));
    ServeInProcess(server_->Routes(), w, r);
    return w;
  }
  void EmptyCatalogue() {
    for (const auto& m : store_->ListModels()) ASSERT_TRUE(store_->RemoveModel(m->Name));
    ASSERT_TRUE(store_->ListModels().empty());
  }
};

TEST_F(HandlersTest, ChatRequestErrorsOnEveryChatRoute) {
  struct Case {
    std::string method, body;
    int code;
    std::string bodyPattern;
  };
  const std::vector<Case> cases = {
      {"GET", R"({"prompt":"hi"})", 405,
       R"(\{"code":405,"status":"Method Not Allowed","message":"method not allowed","type":"InvalidMethod"\}\n)"},
      {"POST", "", 400,
       R"(\{"code":400,"status":"Bad Request","message":"invalid JSON payload: [^"]+","type":"InvalidJSON"\}\n)"},
      {"POST", "{\"prompt\":", 400,
       R"(\{"code":400,"status":"Bad Request","message":"invalid JSON payload: [^"]+","type":"InvalidJSON"\}\n)"},
      // One field of the wrong kind fails the whole request, although the rest was readable.
      {"POST", R"({"model":"tarnwick-llama3","prompt":"hi","stream":"yes"})", 400,
       R"(\{"code":400,"status":"Bad Request","message":"invalid JSON payload: cannot read \\"stream\\": [^"]+","type":"InvalidJSON"\}\n)"},
  };
  for (const std::string route : {"/v1/chat/completions", "/v1/run", "/v1/generate"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(route + " " + c.method + " " + c.body);
      auto w = Do(c.method, route, c.body);
      EXPECT_EQ(w.Code(), c.code);
      EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "application/json");
      EXPECT_TRUE(std::regex_match(w.Body(), std::regex(c.bodyPattern))) << w.Body();
    }
  }
  EXPECT_EQ(engine_->TotalInferences(), 0);
}

TEST_F(HandlersTest, SingleReplyIsOneJsonLine) {
  auto w = Do("POST", "/v1/chat/completions",
              R"({"model":"tarnwick-llama3","messages":[{"role":"user","content":"Hello"}]})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "application/json");
  EXPECT_TRUE(std::regex_match(
      w.Body(),
      std::regex(
          R"(\{"id":"chatcmpl-tw-[0-9]+",.*"model":"tarnwick-llama3",.*"choices?":.*"content":"Tarnwick Engine llama.cpp driver processed your query with hardware acceleration.".*"usage":\{"prompt_tokens":[0-9]+,"completion_tokens":[0-9]+,"total_tokens":[0-9]+\}\}\n)")))
      << w.Body();
  EXPECT_EQ(engine_->TotalInferences(), 1);
}

TEST_F(HandlersTest, EmptyCatalogueFailsRoutingOrEndsTheStreamAtOnce) {
  EmptyCatalogue();
  auto single = Do("POST", "/v1/chat/completions", R"({"prompt":"hi"})");
  EXPECT_EQ(single.Code(), 400);
  EXPECT_TRUE(std::regex_match(
      single.Body(),
      std::regex(
          R"(\{"code":400,"status":"Bad Request","message":"model routing failed: [^"]+"\}\n)")))
      << single.Body();

  auto stream = Do("POST", "/v1/chat/completions", R"({"prompt":"hi","stream":true})");
  EXPECT_EQ(stream.Code(), 200);
  EXPECT_EQ(stream.HeaderMap().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream.HeaderMap().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(stream.HeaderMap().Get("Connection"), "keep-alive");
  EXPECT_EQ(stream.Body(), "data: [DONE]\n\n");
  EXPECT_EQ(engine_->TotalInferences(), 0);
}

TEST_F(HandlersTest, StreamWritesOneFlushedEventPerChunkThenDone) {
  auto w = Do("POST", "/v1/generate",
              R"({"model":"tarnwick-llama3","prompt":"hello there","stream":true})");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "text/event-stream");
  const std::string& body = w.Body();
  ASSERT_TRUE(body.ends_with("data: [DONE]\n\n")) << body;

  std::vector<std::string> events;
  for (size_t pos = 0; pos < body.size();) {
    const size_t end = body.find("\n\n", pos);
    ASSERT_NE(end, std::string::npos) << body;
    events.push_back(body.substr(pos, end - pos));
    pos = end + 2;
  }
  // One event per word of the 10-word reply, a final chunk, and the marker.
  ASSERT_EQ(events.size(), 12u) << body;
  std::string text;
  const std::regex piece(
      R"re(data: \{"id":"([^"]+)","model":"tarnwick-llama3","delta":\{"role":"assistant","content":"([^"]*)"\},"done":false\})re");
  std::string firstID;
  for (size_t i = 0; i < 10; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(events[i], m, piece)) << events[i];
    if (i == 0) firstID = m[1];
    EXPECT_EQ(m[1], firstID);
    text += m[2];
  }
  EXPECT_EQ(text,
            "Tarnwick Engine llama.cpp driver processed your query with hardware acceleration.");
  EXPECT_TRUE(events[10].find("\"done\":true") != std::string::npos) << events[10];
  EXPECT_EQ(events[11], "data: [DONE]");
  // Every event was flushed on its own.
  EXPECT_EQ(w.Flushes(), 12);
  EXPECT_EQ(engine_->TotalInferences(), 1);
}

TEST_F(HandlersTest, ClientGoneMidStreamStopsTheStream) {
  ResponseRecorder w;
  w.FailAfter(1);  // the first event goes out, the second write fails
  Request r = Make("POST", "/v1/chat/completions",
                   R"({"model":"tarnwick-llama3","prompt":"hello there","stream":true})");
  auto done = std::async(std::launch::async, [&] { ServeInProcess(server_->Routes(), w, r); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "handler did not end";
  // The stream stopped at the first failed write and wrote no marker after it.
  EXPECT_EQ(w.Flushes(), 1);
  EXPECT_TRUE(w.Body().starts_with("data: {")) << w.Body();
  EXPECT_EQ(w.Body().find("[DONE]"), std::string::npos);
  // The stream was cancelled, not completed: it is not counted.
  EXPECT_EQ(engine_->TotalInferences(), 0);
}

TEST_F(HandlersTest, StatusReportsResidentModelsOrNull) {
  const std::regex fresh(
      R"(\{"version":"1.0.0-tarnwick","uptime_seconds":[0-9]+,"gpus":\[\{.+\}\],"total_ram_mb":32768,"used_ram_mb":[0-9]+,"active_models":null,"active_requests":0,"queue_depth":0,"total_inferences":0\}\n)");
  auto before = Do("GET", "/api/status");
  EXPECT_EQ(before.Code(), 200);
  EXPECT_EQ(before.HeaderMap().Get("Content-Type"), "application/json");
  EXPECT_TRUE(std::regex_match(before.Body(), fresh)) << before.Body();

  ASSERT_EQ(
      Do("POST", "/v1/chat/completions", R"({"model":"tarnwick-llama3","prompt":"hi"})").Code(),
      200);
  auto after = Do("POST", "/api/status");
  EXPECT_TRUE(std::regex_search(
      after.Body(),
      std::regex(
          R"("active_models":\[\{"name":"tarnwick-llama3","vram_usage_mb":5600,"loaded_at":"[^"]+","last_access_at":"[^"]+","priority":1,"pinned":false\}\],"active_requests":0,"queue_depth":0,"total_inferences":1\}\n$)")))
      << after.Body();

  // Unloading the last resident model brings null back, not an empty list.
  ASSERT_EQ(Do("GET", "/api/unload?model=tarnwick-llama3").Code(), 200);
  EXPECT_TRUE(
      std::regex_search(Do("GET", "/api/status").Body(), std::regex(R"("active_models":null,)")));
}

TEST_F(HandlersTest, DeletingAResidentModelTakesItOffTheResidentList) {
  ASSERT_EQ(
      Do("POST", "/v1/chat/completions", R"({"model":"tarnwick-llama3","prompt":"hi"})").Code(),
      200);
  ASSERT_TRUE(std::regex_search(Do("GET", "/api/status").Body(),
                                std::regex(R"("active_models":\[\{"name":"tarnwick-llama3")")));
  ASSERT_EQ(Do("DELETE", "/v1/models/tarnwick-llama3").Code(), 200);
  EXPECT_TRUE(
      std::regex_search(Do("GET", "/api/status").Body(), std::regex(R"("active_models":null,)")));
}

TEST_F(HandlersTest, UnloadNeedsAResidentModel) {
  const std::string notLoaded =
      R"({"code":400,"status":"Bad Request","message":"model %s is not currently loaded in VRAM","type":"UnloadError"})"
      "\n";
  auto none = Do("GET", "/api/unload");
  EXPECT_EQ(none.Code(), 400);
  EXPECT_EQ(none.Body(), std::regex_replace(notLoaded, std::regex("%s"), ""));

  ASSERT_EQ(Do("POST", "/v1/run", R"({"model":"tarnwick-llama3","prompt":"hi"})").Code(), 200);
  // An empty value counts as not given; the name is percent-decoded.
  EXPECT_EQ(Do("GET", "/api/unload?model=&model=tarnwick-llama3").Code(), 400);
  auto ok = Do("DELETE", "/api/unload?model=tarnwick%2Dllama3");
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.HeaderMap().Get("Content-Type"), "application/json");
  EXPECT_EQ(ok.Body(), R"({"status":"success","message":"model unloaded from VRAM"})");
  auto again = Do("GET", "/api/unload?model=tarnwick-llama3");
  EXPECT_EQ(again.Code(), 400);
  EXPECT_EQ(again.Body(), std::regex_replace(notLoaded, std::regex("%s"), "tarnwick-llama3"));
}

TEST_F(HandlersTest, BenchmarkRecordsUnderTheExactNameOnly) {
  const std::regex result(
      R"re(\{"id":"bench-[0-9]+","model":"([^"]+)","concurrency":1,"total_prompts":3,"time_to_first_token_ms":12.4,"tokens_per_second":[0-9.e+-]+,"average_latency_ms":[0-9.e+-]+,"p95_latency_ms":[0-9.e+-]+,"peak_vram_mb":5600,"executed_at":"[^"]+"\}\n)re");
  auto history = [&](std::string_view name) {
    auto m = store_->GetModel(name);
    return m && m->BenchmarkHistory ? m->BenchmarkHistory->size() : 0;
  };

  auto def = Do("GET", "/api/benchmark");
  EXPECT_EQ(def.Code(), 200);
  EXPECT_EQ(def.HeaderMap().Get("Content-Type"), "application/json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(def.Body(), m, result)) << def.Body();
  EXPECT_EQ(m[1], "tarnwick-llama3");
  EXPECT_EQ(history("tarnwick-llama3"), 1u);

  // An alias runs and replies, but records nothing.
  auto alias = Do("GET", "/api/benchmark?model=llama3");
  ASSERT_TRUE(std::regex_match(alias.Body(), m, result)) << alias.Body();
  EXPECT_EQ(m[1], "llama3");
  EXPECT_EQ(history("tarnwick-llama3"), 1u);

  EmptyCatalogue();
  auto failed = Do("GET", "/api/benchmark");
  EXPECT_EQ(failed.Code(), 500);
  EXPECT_TRUE(std::regex_match(
      failed.Body(),
      std::regex(
          R"(\{"code":500,"status":"Internal Server Error","message":"benchmark execution failed for model tarnwick-llama3: API Error \(400 Bad Request\): model routing failed: [^"]+","type":"BenchmarkError"\}\n)")))
      << failed.Body();
}

TEST_F(HandlersTest, EmbeddingsRequestErrors) {
  struct Case {
    std::string body;
    std::string messagePart;
  };
  const std::vector<Case> cases = {
      {"", "invalid JSON"},
      {"{\"input\":", "invalid JSON"},
      {R"({"input":["a","b"]})", "input"},
      {R"({"input":"ok","model":7})", "model"},
      {R"("just text")", "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = Do("POST", "/v1/embeddings", c.body);
    EXPECT_EQ(w.Code(), 400);
    EXPECT_TRUE(std::regex_match(
        w.Body(), std::regex(R"(\{"code":400,"status":"Bad Request","message":"([^"\\]|\\.)*)" +
                             c.messagePart + R"(([^"\\]|\\.)*","type":"InvalidJSON"\}\n)")))
        << w.Body();
    EXPECT_EQ(w.Body().find("invalid JSON payload"), std::string::npos) << "no prefix";
  }
}

}  // namespace
}  // namespace tw::gateway
