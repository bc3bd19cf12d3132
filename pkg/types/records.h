#pragma once
// The shared records: everything that crosses a boundary between components, between the server
// and its callers, its catalogue file, and the client. Plain values; each owns its strings,
// lists and maps, and compares equal to another holding equal fields (timestamps compare as
// instants). Their JSON forms are in json_records.h.
//
// A list that may be absent is std::optional<std::vector<...>>: absent is written null (or left
// out when the field is omittable), a present empty list is written []. Maps likewise.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bounded_queue.h"
#include "pkg/types/timestamp.h"

namespace tw::types {

using ModelCapability = std::string;  // "general", "coding", "reasoning", "math", "vision", ...
using UserRole = std::string;         // "admin"
using PluginType = std::string;       // "telemetry"
using NodeStatus = std::string;       // as the cluster control plane reports it

template <class T>
using OptList = std::optional<std::vector<T>>;
using StringMap = std::map<std::string, std::string>;
using AnyMap = std::map<std::string, boost::json::value>;

struct ChatMessage {
  std::string Role;
  std::string Content;
  std::string Name;             // omit
  OptList<std::string> Images;  // omit

  bool operator==(const ChatMessage&) const = default;
};

struct UsageMetrics {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  // Not part of this record's JSON form: prompt tokens whose KV entries were reused rather than
  // computed, for models run from their files (absent for the others). The /openai/v1 replies
  // write it as prompt_tokens_details.cached_tokens.
  std::optional<int64_t> CachedTokens = std::nullopt;

  // Adds another reply's counts (a reply of several choices).
  void Add(const UsageMetrics& other);

  bool operator==(const UsageMetrics&) const = default;
};

struct InferRequest {
  std::string ID;  // omit
  std::string Model;
  std::string Prompt;             // omit
  OptList<ChatMessage> Messages;  // omit
  ModelCapability TaskIntent;     // omit
  int64_t Priority = 0;           // omit
  double Temperature = 0;         // omit
  double TopP = 0;                // omit
  int64_t MaxTokens = 0;          // omit
  bool Stream = false;
  OptList<std::string> Stop;                // omit
  std::string WorkspaceID;                  // omit
  std::string ProjectID;                    // omit
  std::string SessionID;                    // omit
  std::string SystemPrompt;                 // omit
  std::optional<StringMap> ResponseFormat;  // omit
  // Sampling and length settings, with the JSON names the OpenAI API and the common local
  // servers use. 0 (or absent) leaves a setting at its default.
  int64_t MaxCompletionTokens = 0;               // omit, wins over MaxTokens when set
  int64_t TopK = 0;                              // omit, 0: the default (40); -1: no cut
  double MinP = 0;                               // omit
  std::optional<int64_t> Seed;                   // omit
  double FrequencyPenalty = 0;                   // omit
  double PresencePenalty = 0;                    // omit
  double RepetitionPenalty = 0;                  // omit, 0: none (1)
  int64_t N = 0;                                 // omit, choices asked for; only 1 is served
  std::optional<boost::json::value> Tools;       // omit, only an empty list is served
  std::optional<boost::json::value> ToolChoice;  // omit, only "none" / "auto" are served
  std::optional<boost::json::value> Logprobs;    // omit, only false / 0 are served

  // Not part of the JSON form: how the request reached the engine.
  // The legacy completions route: the prompt goes to the model as it is, with no chat template.
  bool RawPrompt = false;
  // The OpenAI-compatible surface, whose default temperature is 1: a request that names no
  // temperature samples at 1 instead of greedily.
  bool TemperatureDefaultsToOne = false;

  bool operator==(const InferRequest&) const = default;
};

struct InferResponse {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  ChatMessage Choice;
  bool Done = false;
  int64_t TotalDuration = 0;    // omit, ns
  int64_t LoadDuration = 0;     // omit, ns
  int64_t PromptEvalCount = 0;  // omit
  int64_t EvalCount = 0;        // omit
  int64_t EvalDuration = 0;     // omit, ns
  double TokensPerSec = 0;      // omit
  int64_t VRAMUsageMB = 0;      // omit
  std::string RoutingReason;    // omit
  UsageMetrics Usage;
  // Not part of the JSON form: why generation stopped ("stop", or "length" at the token limit).
  std::string FinishReason;
  // Of PromptEvalCount, the tokens reused from earlier generations (written after
  // prompt_eval_count, omitted when 0).
  int64_t PromptCachedCount = 0;

  bool operator==(const InferResponse&) const = default;
};

struct StreamChunk {
  std::string ID;
  std::string Model;
  ChatMessage Delta;
  bool Done = false;
  double TokensPerSec = 0;            // omit
  std::optional<UsageMetrics> Usage;  // omit
  // Not part of the JSON form: on the final chunk, why generation stopped ("stop" or "length").
  std::string FinishReason;
  // On the final chunk, as in InferResponse (written after tokens_per_sec, omitted when 0).
  int64_t PromptCachedCount = 0;

  bool operator==(const StreamChunk&) const = default;
};

// The closable bounded queue of chunks that every stream uses (capacity 64).
using ChunkQueue = tw::BoundedQueue<StreamChunk>;
inline constexpr size_t kChunkQueueCapacity = 64;

struct APIError {
  int64_t Code = 0;
  std::string Status;
  std::string Message;
  std::string Type;  // omit

  // "API Error (%d %s): %s" with Code, Status and Message.
  std::string Error() const;

  bool operator==(const APIError&) const = default;
};

struct GGUFMetadata {
  std::string Magic;
  uint32_t Version = 0;
  uint64_t TensorCount = 0;
  uint64_t MetadataKVCount = 0;
  std::string Architecture;
  uint64_t ContextLength = 0;
  uint64_t EmbeddingLen = 0;
  uint64_t BlockCount = 0;
  uint64_t VocabSize = 0;
  std::optional<StringMap> KV;  // omit, "kv_pairs"

  bool operator==(const GGUFMetadata&) const = default;
};

struct BenchmarkResult {
  std::string ID;
  std::string Model;
  int64_t Concurrency = 0;
  int64_t TotalPrompts = 0;
  double TimeFirstToken = 0;    // "time_to_first_token_ms"
  double TokensPerSec = 0;      // "tokens_per_second"
  double AverageLatency = 0;    // "average_latency_ms"
  double P95Latency = 0;        // "p95_latency_ms"
  int64_t PeakVRAMUsageMB = 0;  // "peak_vram_mb"
  Timestamp ExecutedAt;

  bool operator==(const BenchmarkResult&) const = default;
};

struct ModelManifest {
  std::string Name;
  std::string Tag;
  std::string Version;
  OptList<std::string> Aliases;
  int64_t Size = 0;
  int64_t VRAMRequiredMB = 0;
  std::string Quantization;
  std::string Architecture;
  std::string Backend;
  OptList<ModelCapability> Capabilities;
  std::string SystemPrompt;  // omit
  int64_t ContextWindow = 0;
  std::optional<GGUFMetadata> GGUF;  // omit
  bool Pinned = false;
  std::string ChecksumSHA256;                 // omit
  OptList<BenchmarkResult> BenchmarkHistory;  // omit
  Timestamp CreatedAt;
  Timestamp UpdatedAt;

  bool operator==(const ModelManifest&) const = default;
};

struct LoadedModel {
  std::string Name;
  int64_t VRAMUsageMB = 0;
  Timestamp LoadedAt;
  Timestamp LastAccessAt;
  int64_t Priority = 0;
  bool Pinned = false;

  bool operator==(const LoadedModel&) const = default;
};

struct GPUStats {
  int64_t DeviceID = 0;
  std::string Name;
  std::string Backend;
  int64_t TotalVRAMMB = 0;
  int64_t UsedVRAMMB = 0;
  int64_t FreeVRAMMB = 0;
  double GPUUtilization = 0;  // "gpu_utilization_pct"
  double CoreTempCelsius = 0;

  bool operator==(const GPUStats&) const = default;
};

struct SystemStatus {
  std::string Version;
  int64_t UptimeSeconds = 0;
  OptList<GPUStats> GPUs;
  int64_t TotalRAMMB = 0;
  int64_t UsedRAMMB = 0;
  OptList<LoadedModel> ActiveModels;
  int64_t ActiveRequests = 0;
  int64_t QueueDepth = 0;
  int64_t TotalInferences = 0;

  bool operator==(const SystemStatus&) const = default;
};

struct PluginManifest {
  std::string ID;
  std::string Name;
  std::string Version;
  PluginType Type;
  std::string Description;
  bool Enabled = false;
  std::optional<AnyMap> Config;  // omit

  bool operator==(const PluginManifest&) const = default;
};

struct ClusterNode {
  std::string ID;
  std::string Hostname;
  std::string Address;
  NodeStatus Status;
  OptList<GPUStats> GPUs;
  int64_t TotalRAMMB = 0;
  int64_t UsedRAMMB = 0;
  OptList<std::string> ActiveModels;
  std::optional<StringMap> Labels;  // omit
  Timestamp LastHeartbeat;
  Timestamp RegisteredAt;

  bool operator==(const ClusterNode&) const = default;
};

}  // namespace tw::types
