#include "pkg/types/json_records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>

#include "pkg/types/json_test_samples.h"

namespace tw::types {
namespace {

template <class T>
std::string compact(const T& v) {
  auto text = ToJSON(v, JsonForm::kCompact);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(RecordWriteTest, InferResponseLeavesOutZeroCountersButAlwaysWritesUsage) {
  InferResponse r;
  r.ID = "chatcmpl-tw-1";
  r.Object = "chat.completion";
  r.Created = 1740837909;
  r.Model = "m";
  r.Choice = {"assistant", "hi", "", std::nullopt};
  r.Done = true;
  EXPECT_EQ(compact(r),
            R"({"id":"chatcmpl-tw-1","object":"chat.completion","created":1740837909,"model":"m",)"
            R"("choice":{"role":"assistant","content":"hi"},"done":true,)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");

  r.TotalDuration = 5;
  r.LoadDuration = 6;
  r.PromptEvalCount = 7;
  r.EvalCount = 8;
  r.EvalDuration = 9;
  r.TokensPerSec = 42.5;
  r.VRAMUsageMB = 4096;
  r.RoutingReason = "explicit";
  r.Usage = {1, 2, 3};
  EXPECT_EQ(ToJSON(r, JsonForm::kLine).value(),
            R"({"id":"chatcmpl-tw-1","object":"chat.completion","created":1740837909,"model":"m",)"
            R"("choice":{"role":"assistant","content":"hi"},"done":true,"total_duration_ns":5,)"
            R"("load_duration_ns":6,"prompt_eval_count":7,"eval_count":8,"eval_duration_ns":9,)"
            R"("tokens_per_sec":42.5,"vram_usage_mb":4096,"routing_reason":"explicit",)"
            R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"
            "\n");
}

TEST(RecordWriteTest, StreamChunkUsageAndSpeedAreOptional) {
  StreamChunk c;
  c.ID = "x";
  c.Model = "m";
  EXPECT_EQ(compact(c), R"({"id":"x","model":"m","delta":{"role":"","content":""},"done":false})");

  c.Delta.Content = "tok";
  c.Done = true;
  c.TokensPerSec = 0.5;
  c.Usage = UsageMetrics{};
  EXPECT_EQ(
      compact(c),
      R"({"id":"x","model":"m","delta":{"role":"","content":"tok"},"done":true,)"
      R"("tokens_per_sec":0.5,"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
}

// The reused prompt tokens follow the prompt count on a reply and the speed on a final chunk,
// and are left out at 0; the usage record keeps its three OpenAI fields.
TEST(RecordWriteTest, ReusedPromptTokensAreOptionalFigures) {
  InferResponse r;
  r.ID = "i";
  r.PromptEvalCount = 7;
  r.PromptCachedCount = 5;
  r.Usage = {7, 1, 8};
  r.Usage.CachedTokens = 5;
  EXPECT_EQ(ToJSON(r, JsonForm::kCompact).value(),
            R"({"id":"i","object":"","created":0,"model":"","choice":{"role":"","content":""},)"
            R"("done":false,"prompt_eval_count":7,"prompt_cached_count":5,)"
            R"("usage":{"prompt_tokens":7,"completion_tokens":1,"total_tokens":8}})");
  StreamChunk c;
  c.ID = "x";
  c.Done = true;
  c.TokensPerSec = 0.5;
  c.PromptCachedCount = 3;
  EXPECT_EQ(compact(c), R"({"id":"x","model":"","delta":{"role":"","content":""},"done":true,)"
                        R"("tokens_per_sec":0.5,"prompt_cached_count":3})");
}

TEST(RecordWriteTest, APIErrorTypeOnlyWhenSet) {
  APIError e{503, "Service Unavailable", "queue timeout waiting for GPU execution slot", ""};
  EXPECT_EQ(
      compact(e),
      R"({"code":503,"status":"Service Unavailable","message":"queue timeout waiting for GPU execution slot"})");
  e.Type = "AuthError";
  EXPECT_EQ(
      compact(e),
      R"({"code":503,"status":"Service Unavailable","message":"queue timeout waiting for GPU execution slot","type":"AuthError"})");
}

TEST(RecordWriteTest, APIErrorText) {
  struct Case {
    APIError e;
    const char* text;
  };
  const Case cases[] = {
      {{503, "Service Unavailable", "queue timeout waiting for GPU execution slot", "X"},
       "API Error (503 Service Unavailable): queue timeout waiting for GPU execution slot"},
      {{499, "Client Closed Request", "inference request cancelled by client", ""},
       "API Error (499 Client Closed Request): inference request cancelled by client"},
      {{}, "API Error (0 ): "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.Error(), c.text);
}

TEST(RecordWriteTest, InferRequestOmitsEmptyFieldsAndSortsMapKeys) {
  InferRequest q;
  EXPECT_EQ(compact(q), R"({"model":"","stream":false})");

  q.Messages = std::vector<ChatMessage>{};  // present but empty: still left out
  q.Stop = std::vector<std::string>{};
  q.ResponseFormat = StringMap{};
  EXPECT_EQ(compact(q), R"({"model":"","stream":false})");

  q.ID = "r1";
  q.Model = "auto";
  q.Prompt = "p";
  q.Messages = std::vector<ChatMessage>{{"user", "hi", "bob", std::vector<std::string>{"img"}}};
  q.TaskIntent = "coding";
  q.Priority = 5;
  q.Temperature = 0.7;
  q.TopP = 1;
  q.MaxTokens = 100;
  q.Stream = true;
  q.Stop = std::vector<std::string>{"\n"};
  q.WorkspaceID = "w";
  q.ProjectID = "p";
  q.SessionID = "s";
  q.SystemPrompt = "sys";
  q.ResponseFormat = StringMap{{"type", "json"}, {"B", "1"}, {"a", "2"}};
  EXPECT_EQ(compact(q),
            R"({"id":"r1","model":"auto","prompt":"p","messages":[{"role":"user","content":"hi",)"
            R"("name":"bob","images":["img"]}],"task_intent":"coding","priority":5,)"
            R"("temperature":0.7,"top_p":1,"max_tokens":100,"stream":true,"stop":["\n"],)"
            R"("workspace_id":"w","project_id":"p","session_id":"s","system_prompt":"sys",)"
            R"("response_format":{"B":"1","a":"2","type":"json"}})");
}

TEST(RecordWriteTest, NonFiniteFloatFailsToJSON) {
  InferRequest q;
  q.Temperature = std::nan("");
  auto text = ToJSON(q);
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().message().find("non-finite"), std::string::npos);

  std::vector<GPUStats> gpus(2);
  gpus[1].CoreTempCelsius = INFINITY;
  EXPECT_FALSE(ToJSON(gpus).has_value());
}

TEST(RecordWriteTest, ModelManifestAbsentAndEmptyListsDiffer) {
  ModelManifest m;
  m.Name = "n";
  const std::string tail =
      R"("size":0,"vram_required_mb":0,"quantization":"","architecture":"","backend":"",)";
  const std::string end =
      R"("context_window":0,"pinned":false,"created_at":"0001-01-01T00:00:00Z",)"
      R"("updated_at":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(compact(m), R"({"name":"n","tag":"","version":"","aliases":null,)" + tail +
                            R"("capabilities":null,)" + end);
  m.Aliases = std::vector<std::string>{};
  m.Capabilities = std::vector<std::string>{};
  m.BenchmarkHistory = std::vector<BenchmarkResult>{};
  EXPECT_EQ(compact(m), R"({"name":"n","tag":"","version":"","aliases":[],)" + tail +
                            R"("capabilities":[],)" + end);
}

TEST(RecordWriteTest, ModelManifestIndented) {
  EXPECT_EQ(ToJSON(sampleManifest(), JsonForm::kIndented).value(),
            R"({
  "name": "tarnwick-llama3",
  "tag": "latest",
  "version": "8b-instruct",
  "aliases": [
    "llama3"
  ],
  "size": 4920000000,
  "vram_required_mb": 6144,
  "quantization": "Q4_K_M",
  "architecture": "llama",
  "backend": "llamacpp",
  "capabilities": [
    "general",
    "coding"
  ],
  "system_prompt": "be brief",
  "context_window": 8192,
  "gguf": {
    "magic": "GGUF",
    "version": 3,
    "tensor_count": 291,
    "metadata_kv_count": 24,
    "architecture": "llama",
    "context_length": 8192,
    "embedding_length": 4096,
    "block_count": 32,
    "vocab_size": 128256,
    "kv_pairs": {
      "k": "v"
    }
  },
  "pinned": true,
  "checksum_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "benchmark_history": [
    {
      "id": "bench-1",
      "model": "tarnwick-llama3",
      "concurrency": 4,
      "total_prompts": 20,
      "time_to_first_token_ms": 12.5,
      "tokens_per_second": 80.25,
      "average_latency_ms": 100,
      "p95_latency_ms": 150.5,
      "peak_vram_mb": 6144,
      "executed_at": "2025-03-01T14:05:09.123-05:00"
    }
  ],
  "created_at": "2025-03-01T14:05:09Z",
  "updated_at": "2025-03-02T01:00:00.5+01:00"
})");
}

TEST(RecordWriteTest, StatusNodesAndPlugins) {
  SystemStatus s;
  s.Version = "1.0.0";
  EXPECT_EQ(compact(s),
            R"({"version":"1.0.0","uptime_seconds":0,"gpus":null,"total_ram_mb":0,"used_ram_mb":0,)"
            R"("active_models":null,"active_requests":0,"queue_depth":0,"total_inferences":0})");
  s.GPUs = std::vector<GPUStats>{{0, "Apple", "metal", 16384, 1024, 15360, 12.5, 45}};
  s.ActiveModels = std::vector<LoadedModel>{
      {"m", 6144, ts("2025-03-01T14:05:09Z"), ts("2025-03-01T14:06:00.25Z"), 1, true}};
  EXPECT_EQ(
      compact(s),
      R"({"version":"1.0.0","uptime_seconds":0,"gpus":[{"device_id":0,"name":"Apple",)"
      R"("backend":"metal","total_vram_mb":16384,"used_vram_mb":1024,"free_vram_mb":15360,)"
      R"("gpu_utilization_pct":12.5,"core_temp_celsius":45}],"total_ram_mb":0,"used_ram_mb":0,)"
      R"("active_models":[{"name":"m","vram_usage_mb":6144,"loaded_at":"2025-03-01T14:05:09Z",)"
      R"("last_access_at":"2025-03-01T14:06:00.25Z","priority":1,"pinned":true}],)"
      R"("active_requests":0,"queue_depth":0,"total_inferences":0})");

  ClusterNode n;
  n.ID = "n1";
  n.Labels = StringMap{};
  EXPECT_EQ(compact(n),
            R"({"id":"n1","hostname":"","address":"","status":"","gpus":null,"total_ram_mb":0,)"
            R"("used_ram_mb":0,"active_models":null,"last_heartbeat":"0001-01-01T00:00:00Z",)"
            R"("registered_at":"0001-01-01T00:00:00Z"})");
  n.Labels = StringMap{{"zone", "b"}, {"rack", "a"}};
  n.ActiveModels = std::vector<std::string>{};
  EXPECT_NE(compact(n).find(R"("active_models":[],"labels":{"rack":"a","zone":"b"},)"),
            std::string::npos);

  PluginManifest p{"telemetry", "Telemetry", "1.0", "telemetry", "d", true, std::nullopt};
  EXPECT_EQ(compact(p),
            R"({"id":"telemetry","name":"Telemetry","version":"1.0","type":"telemetry",)"
            R"("description":"d","enabled":true})");
  p.Config = AnyMap{{"z", boost::json::parse(R"({"b":2,"a":[1.5,null]})")}, {"a", true}};
  EXPECT_EQ(compact(p),
            R"({"id":"telemetry","name":"Telemetry","version":"1.0","type":"telemetry",)"
            R"("description":"d","enabled":true,"config":{"a":true,"z":{"a":[1.5,null],"b":2}}})");
}

TEST(RecordWriteTest, ListsOfRecords) {
  EXPECT_EQ(compact(std::vector<ModelManifest>{}), "[]");
  EXPECT_EQ(compact(std::optional<std::vector<ModelManifest>>{}), "null");
  EXPECT_EQ(ToJSON(std::vector<UsageMetrics>(1), JsonForm::kIndented).value(),
            "[\n  {\n    \"prompt_tokens\": 0,\n    \"completion_tokens\": 0,\n"
            "    \"total_tokens\": 0\n  }\n]");
}

TEST(RecordReadTest, RoundTripKeepsEveryField) {
  const ModelManifest m = sampleManifest();
  const std::string text = ToJSON(m, JsonForm::kIndented).value();
  ModelManifest back;
  ASSERT_TRUE(FromJSON(text, back).has_value());
  EXPECT_EQ(ToJSON(back, JsonForm::kIndented).value(), text);

  std::vector<ModelManifest> list;
  ASSERT_TRUE(FromJSONValue(boost::json::parse("[" + compact(m) + "]"), list).has_value());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(compact(list[0]), compact(m));
}

TEST(RecordReadTest, KeysMatchExactlyThenWithoutCase) {
  struct Case {
    const char* body;
    const char* model;
  };
  const Case cases[] = {
      {R"({"model":"a"})", "a"},
      {R"({"MODEL":"a"})", "a"},
      {R"({"Model":"a","unknown":{"deep":[1]}})", "a"},
      {R"({"model":"a","MODEL":"b"})", "b"},  // the later key wins
      {R"({"MODEL":"b","model":"a"})", "a"},
      {R"({"model":"a","MODEL":"b","model":"c"})", "c"},
      {R"({"model ":"a"})", "preset"},
  };
  for (const auto& c : cases) {
    InferRequest q;
    q.Model = "preset";
    ASSERT_TRUE(FromJSON(c.body, q).has_value()) << c.body;
    EXPECT_EQ(q.Model, c.model) << c.body;
  }
}

TEST(RecordReadTest, WrongKindsLeaveFieldsAndReadingContinues) {
  InferRequest q;
  q.Model = "preset";
  q.Priority = 3;
  q.Temperature = 0.2;
  const auto st = FromJSON(
      R"({"model":5,"prompt":"p","priority":1.5,"temperature":null,"stream":true,)"
      R"("messages":[{"role":"user","content":"x"},{"role":7,"content":"y"}],"max_tokens":"9"})",
      q);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(cannot read "model": expected string, got number 5)");
  EXPECT_EQ(q.Model, "preset");
  EXPECT_EQ(q.Prompt, "p");
  EXPECT_EQ(q.Priority, 3);
  EXPECT_EQ(q.Temperature, 0.2);
  EXPECT_TRUE(q.Stream);
  ASSERT_EQ(q.Messages->size(), 2u);
  EXPECT_EQ((*q.Messages)[1].Role, "");
  EXPECT_EQ((*q.Messages)[1].Content, "y");
  EXPECT_EQ(q.MaxTokens, 0);

  InferRequest r;
  EXPECT_EQ(FromJSON(R"({"messages":[{"role":"u"},{"content":[]}]})", r).error().message(),
            R"(cannot read "messages[1].content": expected string, got array)");
  GGUFMetadata g;
  g.Version = 2;
  EXPECT_EQ(FromJSON(R"({"version":4294967296,"magic":"GGUF"})", g).error().message(),
            R"(cannot read "version": number 4294967296 out of range for unsigned 32-bit integer)");
  EXPECT_EQ(g.Version, 2u);
  EXPECT_EQ(g.Magic, "GGUF");
}

TEST(RecordReadTest, MalformedOrNonObjectInputLeavesTheRecord) {
  for (const char* body : {R"({"model":"a")", R"({"model":"a"} x)", "", "{\"model\":\"a\",}"}) {
    InferRequest q;
    q.Model = "preset";
    auto st = FromJSON(body, q);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_TRUE(st.error().message().starts_with("invalid JSON")) << st.error().message();
    EXPECT_EQ(q.Model, "preset");
  }
  InferRequest q;
  q.Model = "preset";
  EXPECT_EQ(FromJSON("[{\"model\":\"a\"}]", q).error().message(),
            "cannot read value: expected object, got array");
  EXPECT_EQ(q.Model, "preset");
  EXPECT_TRUE(FromJSON("null", q).has_value());
  EXPECT_EQ(q.Model, "preset");
}

TEST(RecordReadTest, UnmentionedFieldsKeepDefaultsAndReferencesFill) {
  StreamChunk c;
  c.ID = "keep";
  ASSERT_TRUE(FromJSON(R"({"usage":{"total_tokens":9},"delta":{"content":"x"}})", c));
  EXPECT_EQ(c.ID, "keep");
  ASSERT_TRUE(c.Usage.has_value());
  EXPECT_EQ(c.Usage->TotalTokens, 9);
  EXPECT_EQ(c.Usage->PromptTokens, 0);
  EXPECT_EQ(c.Delta.Content, "x");

  ASSERT_TRUE(FromJSON(R"({"usage":{"prompt_tokens":2},"ID":"new"})", c));
  EXPECT_EQ(c.Usage->TotalTokens, 9);  // merged into the held value
  EXPECT_EQ(c.Usage->PromptTokens, 2);
  EXPECT_EQ(c.ID, "new");

  ASSERT_TRUE(FromJSON(R"({"usage":null})", c));
  EXPECT_TRUE(c.Usage.has_value());

  StreamChunk d;
  EXPECT_FALSE(FromJSON(R"({"usage":[1]})", d));
  EXPECT_FALSE(d.Usage.has_value());
}

TEST(RecordReadTest, MapsMergeAndListsReplace) {
  ClusterNode n;
  n.Labels = StringMap{{"a", "1"}};
  n.ActiveModels = std::vector<std::string>{"x", "y"};
  ASSERT_TRUE(FromJSON(R"({"labels":{"b":"2"},"active_models":["z"],)"
                       R"("last_heartbeat":"2025-03-01T14:05:09.000000001+09:00"})",
                       n));
  EXPECT_EQ(*n.Labels, (StringMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(*n.ActiveModels, std::vector<std::string>{"z"});
  EXPECT_EQ(compact(n).find(R"("last_heartbeat":"2025-03-01T14:05:09.000000001+09:00")") ==
                std::string::npos,
            false);

  SystemStatus s;
  ASSERT_TRUE(FromJSON(R"({"gpus":[],"active_models":[{"name":"m","pinned":true}]})", s));
  ASSERT_TRUE(s.GPUs.has_value());
  EXPECT_TRUE(s.GPUs->empty());
  ASSERT_EQ(s.ActiveModels->size(), 1u);
  EXPECT_TRUE((*s.ActiveModels)[0].Pinned);
  EXPECT_TRUE((*s.ActiveModels)[0].LoadedAt.IsZero());
}

TEST(RecordReadTest, InvalidUTF8InInputIsWrittenAsReplacement) {
  ChatMessage m;
  ASSERT_TRUE(
      FromJSON("{\"content\":\"a\xff"
               "b\"}",
               m));
  EXPECT_EQ(compact(m), R"({"role":"","content":"a\ufffdb"})");
}

}  // namespace
}  // namespace tw::types
