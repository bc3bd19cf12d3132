// JSON forms of the catalogue, status, plug-in and cluster records.
#include "pkg/types/json_fields.h"
#include "pkg/types/json_records.h"

namespace tw::types {
namespace {

// One field a line, in writing order.
// clang-format off

constexpr auto kGGUFMetadataFields = JsonFields(
    Field("magic",             &GGUFMetadata::Magic),
    Field("version",           &GGUFMetadata::Version),
    Field("tensor_count",      &GGUFMetadata::TensorCount),
    Field("metadata_kv_count", &GGUFMetadata::MetadataKVCount),
    Field("architecture",      &GGUFMetadata::Architecture),
    Field("context_length",    &GGUFMetadata::ContextLength),
    Field("embedding_length",  &GGUFMetadata::EmbeddingLen),
    Field("block_count",       &GGUFMetadata::BlockCount),
    Field("vocab_size",        &GGUFMetadata::VocabSize),
    Field("kv_pairs",          &GGUFMetadata::KV, kOmitEmpty));

// Nothing is left out, so a default result still writes all ten keys. Units such as _ms stand in
// the keys and not in the member names. A NaN or infinite float in one result makes ToJSON fail
// for the whole manifest that holds it.
constexpr auto kBenchmarkResultFields = JsonFields(
    Field("id",                     &BenchmarkResult::ID),
    Field("model",                  &BenchmarkResult::Model),
    Field("concurrency",            &BenchmarkResult::Concurrency),
    Field("total_prompts",          &BenchmarkResult::TotalPrompts),
    Field("time_to_first_token_ms", &BenchmarkResult::TimeFirstToken),
    Field("tokens_per_second",      &BenchmarkResult::TokensPerSec),
    Field("average_latency_ms",     &BenchmarkResult::AverageLatency),
    Field("p95_latency_ms",         &BenchmarkResult::P95Latency),
    Field("peak_vram_mb",           &BenchmarkResult::PeakVRAMUsageMB),
    Field("executed_at",            &BenchmarkResult::ExecutedAt));

// aliases and capabilities have no kOmitEmpty, so an absent list is written as null and an empty
// one as []. benchmark_history has it, and both states drop the key. Unset timestamps are written
// too, as 0001-01-01T00:00:00Z. Reading null back leaves the list that the record holds, so null
// does not clear aliases.
constexpr auto kModelManifestFields = JsonFields(
    Field("name",              &ModelManifest::Name),
    Field("tag",               &ModelManifest::Tag),
    Field("version",           &ModelManifest::Version),
    Field("aliases",           &ModelManifest::Aliases),
    Field("size",              &ModelManifest::Size),
    Field("vram_required_mb",  &ModelManifest::VRAMRequiredMB),
    Field("quantization",      &ModelManifest::Quantization),
    Field("architecture",      &ModelManifest::Architecture),
    Field("backend",           &ModelManifest::Backend),
    Field("capabilities",      &ModelManifest::Capabilities),
    Field("system_prompt",     &ModelManifest::SystemPrompt,     kOmitEmpty),
    Field("context_window",    &ModelManifest::ContextWindow),
    Field("gguf",              &ModelManifest::GGUF,             kOmitEmpty),
    Field("pinned",            &ModelManifest::Pinned),
    Field("checksum_sha256",   &ModelManifest::ChecksumSHA256,   kOmitEmpty),
    Field("benchmark_history", &ModelManifest::BenchmarkHistory, kOmitEmpty),
    Field("created_at",        &ModelManifest::CreatedAt),
    Field("updated_at",        &ModelManifest::UpdatedAt));

// These are the elements of active_models in SystemStatus. An element read from a list starts at
// its defaults, so one without loaded_at ends up with a zero timestamp.
constexpr auto kLoadedModelFields = JsonFields(
    Field("name",           &LoadedModel::Name),
    Field("vram_usage_mb",  &LoadedModel::VRAMUsageMB),
    Field("loaded_at",      &LoadedModel::LoadedAt),
    Field("last_access_at", &LoadedModel::LastAccessAt),
    Field("priority",       &LoadedModel::Priority),
    Field("pinned",         &LoadedModel::Pinned));

// Total, used and free memory are three independent members: nothing here derives free as total
// minus used, so whoever fills the record has to keep them consistent.
constexpr auto kGPUStatsFields = JsonFields(
    Field("device_id",           &GPUStats::DeviceID),
    Field("name",                &GPUStats::Name),
    Field("backend",             &GPUStats::Backend),
    Field("total_vram_mb",       &GPUStats::TotalVRAMMB),
    Field("used_vram_mb",        &GPUStats::UsedVRAMMB),
    Field("free_vram_mb",        &GPUStats::FreeVRAMMB),
    Field("gpu_utilization_pct", &GPUStats::GPUUtilization),
    Field("core_temp_celsius",   &GPUStats::CoreTempCelsius));

// active_models holds LoadedModel records here, while the same key in ClusterNode holds plain
// strings. An absent gpus or active_models is written as null.
constexpr auto kSystemStatusFields = JsonFields(
    Field("version",          &SystemStatus::Version),
    Field("uptime_seconds",   &SystemStatus::UptimeSeconds),
    Field("gpus",             &SystemStatus::GPUs),
    Field("total_ram_mb",     &SystemStatus::TotalRAMMB),
    Field("used_ram_mb",      &SystemStatus::UsedRAMMB),
    Field("active_models",    &SystemStatus::ActiveModels),
    Field("active_requests",  &SystemStatus::ActiveRequests),
    Field("queue_depth",      &SystemStatus::QueueDepth),
    Field("total_inferences", &SystemStatus::TotalInferences));

// config maps names to free JSON values and is left out when absent. Its keys are written in byte
// order, nested objects included, so {"b":2,"a":1} comes out with a first. Reading merges into a
// config already held, key by key.
constexpr auto kPluginManifestFields = JsonFields(
    Field("id",          &PluginManifest::ID),
    Field("name",        &PluginManifest::Name),
    Field("version",     &PluginManifest::Version),
    Field("type",        &PluginManifest::Type),
    Field("description", &PluginManifest::Description),
    Field("enabled",     &PluginManifest::Enabled),
    Field("config",      &PluginManifest::Config, kOmitEmpty));

// Empty labels drop their key, whereas gpus and active_models have no kOmitEmpty and stay in the
// text. Reading adds to labels and overwrites equal keys but removes none: a=1 held and b=2 read
// gives both. active_models is a list and is replaced.
constexpr auto kClusterNodeFields = JsonFields(
    Field("id",             &ClusterNode::ID),
    Field("hostname",       &ClusterNode::Hostname),
    Field("address",        &ClusterNode::Address),
    Field("status",         &ClusterNode::Status),
    Field("gpus",           &ClusterNode::GPUs),
    Field("total_ram_mb",   &ClusterNode::TotalRAMMB),
    Field("used_ram_mb",    &ClusterNode::UsedRAMMB),
    Field("active_models",  &ClusterNode::ActiveModels),
    Field("labels",         &ClusterNode::Labels, kOmitEmpty),
    Field("last_heartbeat", &ClusterNode::LastHeartbeat),
    Field("registered_at",  &ClusterNode::RegisteredAt));

// clang-format on

}  // namespace

// Records nest, as gguf and benchmark_history do in ModelManifest. The order of these lines does
// not matter for that, since json_records.h declares Write and ReadValue for the records
// beforehand.
TW_RECORD_JSON_FROM_FIELDS(GGUFMetadata, kGGUFMetadataFields)
TW_RECORD_JSON_FROM_FIELDS(BenchmarkResult, kBenchmarkResultFields)
TW_RECORD_JSON_FROM_FIELDS(ModelManifest, kModelManifestFields)
TW_RECORD_JSON_FROM_FIELDS(LoadedModel, kLoadedModelFields)
TW_RECORD_JSON_FROM_FIELDS(GPUStats, kGPUStatsFields)
TW_RECORD_JSON_FROM_FIELDS(SystemStatus, kSystemStatusFields)
TW_RECORD_JSON_FROM_FIELDS(PluginManifest, kPluginManifestFields)
TW_RECORD_JSON_FROM_FIELDS(ClusterNode, kClusterNodeFields)

}  // namespace tw::types
