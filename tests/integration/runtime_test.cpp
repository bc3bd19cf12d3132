// The runtime control endpoints through the running tw-server: status before and after a chat,
// benchmarks recorded in the catalogue, and unloading.

#include <gtest/gtest.h>

#include <regex>

#include "internal/base/http_client.h"
#include "tests/support/http_calls.h"
#include "tests/support/server_process.h"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;

// Drives the runtime endpoints in a fixed order and checks what each call leaves behind for the
// next. SetUp gives each test a new server, which is why exact totals such as one or three
// inferences can be expected. Effects are read back through other endpoints: /api/status and
// /health for loaded models, and /api/models, through History, for recorded benchmarks. Moving a
// request within a test changes the counts that follow it.
class RuntimeTest : public ServerTest {
 protected:
  void SetUp() override { Start(); }
  http::Response Do(std::string method, std::string path, std::string body = "") {
    return MustDo({.method = std::move(method), .url = srv_->URL(path), .body = std::move(body)});
  }
  // The number of benchmark runs recorded for `name`, as /api/models reports them.
  size_t History(const std::string& name) {
    const std::string models = Do("GET", "/api/models").body;
    // The opening brace and both quotes make this match a whole name at the start of an entry, so
    // "llama3" does not find "tarnwick-llama3".
    const auto at = models.find("{\"name\":\"" + name + "\"");
    if (at == std::string::npos) return 0;
    // Ends the slice inside this model's entry; otherwise the runs of later models would be
    // counted too. It relies on created_at coming after the benchmarks.
    const auto end = models.find("\"created_at\"", at);
    const std::string entry = models.substr(at, end - at);
    size_t n = 0;
    for (auto p = entry.find("\"id\":\"bench-"); p != std::string::npos;
         p = entry.find("\"id\":\"bench-", p + 1)) {
      ++n;
    }
    return n;
  }
};

TEST_F(RuntimeTest, StatusBeforeAndAfterAChatThenUnload) {
  auto fresh = Do("GET", "/api/status");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.Header("Content-Type"), "application/json");
  // With nothing loaded, active_models is null, not an empty array.
  EXPECT_TRUE(std::regex_match(
      fresh.body,
      std::regex(
          R"(\{"version":"1.0.0-tarnwick","uptime_seconds":[0-9]+,"gpus":\[\{.+\}\],"total_ram_mb":32768,"used_ram_mb":[0-9]+,"active_models":null,"active_requests":0,"queue_depth":0,"total_inferences":0\}\n)")))
      << fresh.body;

  // No model is named, so the message has two spaces where the name would stand.
  auto unloadNone = Do("GET", "/api/unload");
  EXPECT_EQ(unloadNone.status, 400);
  EXPECT_EQ(
      unloadNone.body,
      R"({"code":400,"status":"Bad Request","message":"model  is not currently loaded in VRAM","type":"UnloadError"})"
      "\n");

  ASSERT_EQ(
      Do("POST", "/v1/chat/completions", R"({"model":"tarnwick-llama3","prompt":"hi"})").status,
      200);
  auto after = Do("GET", "/api/status");
  // A search is enough as the front of the reply was matched above; the $ still ties the total to
  // the end.
  EXPECT_TRUE(std::regex_search(
      after.body,
      std::regex(
          R"("active_models":\[\{"name":"tarnwick-llama3","vram_usage_mb":5600,"loaded_at":"[^"]+","last_access_at":"[^"]+","priority":1,"pinned":false\}\],.*"total_inferences":1\}\n$)")))
      << after.body;
  auto health = Do("GET", "/health");
  EXPECT_NE(health.body.find("\"models_resident\":1,"), std::string::npos) << health.body;

  auto unload = Do("POST", "/api/unload?model=tarnwick-llama3");
  EXPECT_EQ(unload.status, 200);
  EXPECT_EQ(unload.Header("Content-Type"), "application/json");
  // Unlike the status and error replies, this one has no final newline.
  EXPECT_EQ(unload.body, R"({"status":"success","message":"model unloaded from VRAM"})");
  EXPECT_NE(Do("GET", "/api/status").body.find("\"active_models\":null,"), std::string::npos);
  // Repeating the call shows that the first one removed the model. It uses GET, so both methods
  // are covered.
  auto twice = Do("GET", "/api/unload?model=tarnwick-llama3");
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(
      twice.body.find(
          R"("message":"model tarnwick-llama3 is not currently loaded in VRAM","type":"UnloadError")"),
      std::string::npos)
      << twice.body;
}

TEST_F(RuntimeTest, BenchmarkIsRecordedUnderTheExactNameOnly) {
  const std::regex result(
      R"re(\{"id":"bench-[0-9]+","model":"([^"]+)","concurrency":1,"total_prompts":3,"time_to_first_token_ms":12.4,"tokens_per_second":[0-9.e+-]+,"average_latency_ms":[0-9.e+-]+,"p95_latency_ms":[0-9.e+-]+,"peak_vram_mb":5600,"executed_at":"[^"]+"\}\n)re");
  ASSERT_EQ(History("tarnwick-llama3"), 0u);

  auto def = Do("GET", "/api/benchmark");
  EXPECT_EQ(def.status, 200);
  EXPECT_EQ(def.Header("Content-Type"), "application/json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(def.body, m, result)) << def.body;
  // Without a parameter the benchmark picks this model.
  EXPECT_EQ(m[1], "tarnwick-llama3");
  EXPECT_EQ(History("tarnwick-llama3"), 1u);
  // The three default prompts went through the engine.
  EXPECT_TRUE(Do("GET", "/api/status").body.ends_with(",\"total_inferences\":3}\n"));

  auto alias = Do("GET", "/api/benchmark?model=llama3");
  EXPECT_EQ(alias.status, 200);
  ASSERT_TRUE(std::regex_match(alias.body, m, result)) << alias.body;
  // The short name is reported as given, not resolved, so the run is not added to the full name's
  // history, which stays at 1.
  EXPECT_EQ(m[1], "llama3");
  EXPECT_EQ(History("tarnwick-llama3"), 1u);

  auto explicitName = Do("GET", "/api/benchmark?model=tarnwick-llama3");
  EXPECT_EQ(explicitName.status, 200);
  // The default run plus this one; the run under the short name is still not counted.
  EXPECT_EQ(History("tarnwick-llama3"), 2u);
}

}  // namespace
}  // namespace tw::testing
