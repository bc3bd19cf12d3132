// Every shared record survives its own JSON form: a record with every field set (and one left
// at its defaults) is written, read back into a fresh record, compared field by field, and
// written again to the same bytes. A field missing from the writer, the reader or the field
// table fails the comparison; a zone, number or escaping lost on the way fails the second write.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <limits>
#include <vector>

#include "pkg/types/json_records.h"
#include "pkg/types/json_test_samples.h"

namespace tw::types {
namespace {

// Texts that exercise escaping: quotes, backslashes, control characters, the HTML characters,
// U+2028 and multi-byte UTF-8.
const std::string kTricky = "q\"b\\n\n\t\x01<a&b>\xe2\x80\xa8 \xc3\xa9\xf0\x9f\x98\x80";

ChatMessage fullMessage() {
  return {"user", kTricky, "alice", std::vector<std::string>{"img-1", ""}};
}

UsageMetrics fullUsage() { return {11, -22, std::numeric_limits<int64_t>::max()}; }

GPUStats fullGPU(int64_t id) {
  return {id, "RTX \"4090\"", "cuda", 24564, 1024, 23540, 12.5, 1e-7};
}

LoadedModel fullLoaded() {
  return {"tarnwick-llama3",
          6144,
          ts("2025-03-01T14:05:09.000000001+09:00"),
          ts("2025-03-01T23:59:59.5-05:30"),
          -3,
          true};
}

BenchmarkResult fullBenchmark() {
  return {"bench-1", "tarnwick-llama3",
          4,         20,
          0.1,       1.5e+21,
          100,       150.25,
          6144,      ts("2025-03-01T14:05:09.123Z")};
}

// Each record type with its samples: every field set to a value unlike its default, then the
// defaults themselves.
template <class T>
std::vector<T> samples();

template <>
std::vector<ChatMessage> samples() {
  return {fullMessage(), {}};
}

template <>
std::vector<UsageMetrics> samples() {
  return {fullUsage(), {}};
}

template <>
std::vector<InferRequest> samples() {
  InferRequest r;
  r.ID = "req-1";
  r.Model = "auto";
  r.Prompt = kTricky;
  r.Messages = std::vector<ChatMessage>{fullMessage(), {"assistant", "", "", std::nullopt}};
  r.TaskIntent = "coding";
  r.Priority = 7;
  r.Temperature = 0.7;
  r.TopP = 0.95;
  r.MaxTokens = 512;
  r.Stream = true;
  r.Stop = std::vector<std::string>{"\n\n", "END"};
  r.WorkspaceID = "ws";
  r.ProjectID = "proj";
  r.SessionID = "sess";
  r.SystemPrompt = "be brief";
  r.ResponseFormat = StringMap{{"schema", "{}"}, {"type", "json_object"}};
  r.MaxCompletionTokens = 64;
  r.TopK = -1;
  r.MinP = 0.05;
  r.Seed = -3;
  r.FrequencyPenalty = -0.5;
  r.PresencePenalty = 1.5;
  r.RepetitionPenalty = 1.1;
  r.N = 2;
  r.Tools = boost::json::array{boost::json::object{{"type", "function"}}};
  r.ToolChoice = boost::json::value("none");
  r.Logprobs = boost::json::value(false);
  return {r, {}};
}

template <>
std::vector<InferResponse> samples() {
  InferResponse r;
  r.ID = "chatcmpl-tw-1";
  r.Object = "chat.completion";
  r.Created = 1740837909;
  r.Model = "tarnwick-llama3";
  r.Choice = fullMessage();
  r.Done = true;
  r.TotalDuration = 1;
  r.LoadDuration = 2;
  r.PromptEvalCount = 3;
  r.EvalCount = 4;
  r.EvalDuration = 5;
  r.TokensPerSec = 42.125;
  r.VRAMUsageMB = 6144;
  r.RoutingReason = "explicit";
  r.Usage = fullUsage();
  return {r, {}};
}

template <>
std::vector<StreamChunk> samples() {
  return {{"chatcmpl-tw-2", "m", fullMessage(), true, 0.5, fullUsage(), {}}, {}};
}

template <>
std::vector<APIError> samples() {
  return {{503, "Service Unavailable", kTricky, "QueueTimeout"}, {}};
}

template <>
std::vector<GGUFMetadata> samples() {
  return {{"GGUF", std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint64_t>::max(), 24,
           "llama", 8192, 4096, 32, 128256, StringMap{{"", "empty key"}, {"general.name", "x"}}},
          {}};
}

template <>
std::vector<BenchmarkResult> samples() {
  return {fullBenchmark(), {}};
}

template <>
std::vector<ModelManifest> samples() {
  ModelManifest m = sampleManifest();
  m.Aliases->push_back("l3");
  m.GGUF = samples<GGUFMetadata>().front();
  m.BenchmarkHistory->push_back(BenchmarkResult{});

  // Lists that are always written keep the difference between absent (null) and empty ([]).
  ModelManifest empty;
  empty.Aliases.emplace();
  empty.Capabilities.emplace();
  empty.GGUF = GGUFMetadata{};
  return {m, empty, {}};
}

template <>
std::vector<LoadedModel> samples() {
  return {fullLoaded(), {}};
}

template <>
std::vector<GPUStats> samples() {
  return {fullGPU(3), {}};
}

template <>
std::vector<SystemStatus> samples() {
  SystemStatus s;
  s.Version = "1.0.0";
  s.UptimeSeconds = 86400;
  s.GPUs = std::vector<GPUStats>{fullGPU(0), fullGPU(1)};
  s.TotalRAMMB = 65536;
  s.UsedRAMMB = 1;
  s.ActiveModels = std::vector<LoadedModel>{fullLoaded()};
  s.ActiveRequests = 2;
  s.QueueDepth = 3;
  s.TotalInferences = 4;

  SystemStatus empty;
  empty.GPUs.emplace();
  empty.ActiveModels.emplace();
  return {s, empty, {}};
}

template <>
std::vector<PluginManifest> samples() {
  PluginManifest p{"telemetry", "Telemetry", "1.0", "telemetry", kTricky, true, AnyMap{}};
  p.Config->emplace("flag", true);
  p.Config->emplace("nested", boost::json::parse(R"({"a":[1,-2,2.5,null,"s"],"b":{}})"));
  p.Config->emplace("nothing", nullptr);
  p.Config->emplace("big", std::numeric_limits<uint64_t>::max());
  return {p, {}};
}

template <>
std::vector<ClusterNode> samples() {
  ClusterNode n;
  n.ID = "node-1";
  n.Hostname = "worker-1";
  n.Address = "http://10.0.0.2:11434";
  n.Status = "ready";
  n.GPUs = std::vector<GPUStats>{fullGPU(0)};
  n.TotalRAMMB = 131072;
  n.UsedRAMMB = 4096;
  n.ActiveModels = std::vector<std::string>{"tarnwick-llama3"};
  n.Labels = StringMap{{"rack", "b"}, {"zone", "a"}};
  n.LastHeartbeat = ts("2025-03-01T14:05:09.999999999Z");
  n.RegisteredAt = ts("2025-02-28T00:00:00+14:00");

  ClusterNode empty;
  empty.GPUs.emplace();
  empty.ActiveModels.emplace();
  return {n, empty, {}};
}

template <class T>
class RecordRoundTripTest : public ::testing::Test {};

using AllRecords =
    ::testing::Types<ChatMessage, UsageMetrics, InferRequest, InferResponse, StreamChunk, APIError,
                     GGUFMetadata, BenchmarkResult, ModelManifest, LoadedModel, GPUStats,
                     SystemStatus, PluginManifest, ClusterNode>;
TYPED_TEST_SUITE(RecordRoundTripTest, AllRecords);

TYPED_TEST(RecordRoundTripTest, WriteReadWriteKeepsEveryFieldAndTheBytes) {
  const std::vector<TypeParam> values = samples<TypeParam>();
  for (size_t i = 0; i < values.size(); ++i) {
    for (JsonForm form : {JsonForm::kCompact, JsonForm::kLine, JsonForm::kIndented}) {
      SCOPED_TRACE("sample " + std::to_string(i) + ", form " +
                   std::to_string(static_cast<int>(form)));
      const auto written = ToJSON(values[i], form);
      ASSERT_TRUE(written.has_value());

      TypeParam back;
      const auto read = FromJSON(*written, back);
      ASSERT_TRUE(read.has_value()) << read.error().message() << "\n" << *written;
      EXPECT_TRUE(back == values[i]) << *written;
      EXPECT_EQ(ToJSON(back, form).value_or("<failed>"), *written);
    }
  }
}

}  // namespace
}  // namespace tw::types
