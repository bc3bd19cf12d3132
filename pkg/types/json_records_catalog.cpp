// JSON forms of the catalogue, status, plug-in and cluster records.
#include "pkg/types/json_record_helpers.h"
#include "pkg/types/json_records.h"

namespace tw::types {

namespace json = boost::json;
using detail::hasElements;
using detail::readObject;
using detail::writeAnyMap;
using detail::writeStringMap;
using detail::writeStrings;

// GGUFMetadata

void Write(JsonWriter& w, const GGUFMetadata& v) {
  w.BeginObject();
  w.Key("magic");
  w.String(v.Magic);
  w.Key("version");
  w.Uint(v.Version);
  w.Key("tensor_count");
  w.Uint(v.TensorCount);
  w.Key("metadata_kv_count");
  w.Uint(v.MetadataKVCount);
  w.Key("architecture");
  w.String(v.Architecture);
  w.Key("context_length");
  w.Uint(v.ContextLength);
  w.Key("embedding_length");
  w.Uint(v.EmbeddingLen);
  w.Key("block_count");
  w.Uint(v.BlockCount);
  w.Key("vocab_size");
  w.Uint(v.VocabSize);
  if (hasElements(v.KV)) {
    w.Key("kv_pairs");
    writeStringMap(w, v.KV);
  }
  w.EndObject();
}

void ReadValue(const json::value& j, GGUFMetadata& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 10> kKeys = {
      "magic",          "version",          "tensor_count", "metadata_kv_count", "architecture",
      "context_length", "embedding_length", "block_count",  "vocab_size",        "kv_pairs"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.Magic, errs, p);
      case 1:
        return ReadValue(v, out.Version, errs, p);
      case 2:
        return ReadValue(v, out.TensorCount, errs, p);
      case 3:
        return ReadValue(v, out.MetadataKVCount, errs, p);
      case 4:
        return ReadValue(v, out.Architecture, errs, p);
      case 5:
        return ReadValue(v, out.ContextLength, errs, p);
      case 6:
        return ReadValue(v, out.EmbeddingLen, errs, p);
      case 7:
        return ReadValue(v, out.BlockCount, errs, p);
      case 8:
        return ReadValue(v, out.VocabSize, errs, p);
      case 9:
        return ReadValue(v, out.KV, errs, p);
    }
  });
}

// BenchmarkResult

void Write(JsonWriter& w, const BenchmarkResult& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("model");
  w.String(v.Model);
  w.Key("concurrency");
  w.Int(v.Concurrency);
  w.Key("total_prompts");
  w.Int(v.TotalPrompts);
  w.Key("time_to_first_token_ms");
  w.Double(v.TimeFirstToken);
  w.Key("tokens_per_second");
  w.Double(v.TokensPerSec);
  w.Key("average_latency_ms");
  w.Double(v.AverageLatency);
  w.Key("p95_latency_ms");
  w.Double(v.P95Latency);
  w.Key("peak_vram_mb");
  w.Int(v.PeakVRAMUsageMB);
  w.Key("executed_at");
  w.Time(v.ExecutedAt);
  w.EndObject();
}

void ReadValue(const json::value& j, BenchmarkResult& out, ReadErrors& errs,
               std::string_view path) {
  static constexpr std::array<std::string_view, 10> kKeys = {"id",
                                                             "model",
                                                             "concurrency",
                                                             "total_prompts",
                                                             "time_to_first_token_ms",
                                                             "tokens_per_second",
                                                             "average_latency_ms",
                                                             "p95_latency_ms",
                                                             "peak_vram_mb",
                                                             "executed_at"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.ID, errs, p);
      case 1:
        return ReadValue(v, out.Model, errs, p);
      case 2:
        return ReadValue(v, out.Concurrency, errs, p);
      case 3:
        return ReadValue(v, out.TotalPrompts, errs, p);
      case 4:
        return ReadValue(v, out.TimeFirstToken, errs, p);
      case 5:
        return ReadValue(v, out.TokensPerSec, errs, p);
      case 6:
        return ReadValue(v, out.AverageLatency, errs, p);
      case 7:
        return ReadValue(v, out.P95Latency, errs, p);
      case 8:
        return ReadValue(v, out.PeakVRAMUsageMB, errs, p);
      case 9:
        return ReadValue(v, out.ExecutedAt, errs, p);
    }
  });
}

// ModelManifest

void Write(JsonWriter& w, const ModelManifest& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("tag");
  w.String(v.Tag);
  w.Key("version");
  w.String(v.Version);
  w.Key("aliases");
  writeStrings(w, v.Aliases);
  w.Key("size");
  w.Int(v.Size);
  w.Key("vram_required_mb");
  w.Int(v.VRAMRequiredMB);
  w.Key("quantization");
  w.String(v.Quantization);
  w.Key("architecture");
  w.String(v.Architecture);
  w.Key("backend");
  w.String(v.Backend);
  w.Key("capabilities");
  writeStrings(w, v.Capabilities);
  if (!v.SystemPrompt.empty()) {
    w.Key("system_prompt");
    w.String(v.SystemPrompt);
  }
  w.Key("context_window");
  w.Int(v.ContextWindow);
  if (v.GGUF) {
    w.Key("gguf");
    Write(w, *v.GGUF);
  }
  w.Key("pinned");
  w.Bool(v.Pinned);
  if (!v.ChecksumSHA256.empty()) {
    w.Key("checksum_sha256");
    w.String(v.ChecksumSHA256);
  }
  if (hasElements(v.BenchmarkHistory)) {
    w.Key("benchmark_history");
    Write(w, v.BenchmarkHistory);
  }
  w.Key("created_at");
  w.Time(v.CreatedAt);
  w.Key("updated_at");
  w.Time(v.UpdatedAt);
  w.EndObject();
}

void ReadValue(const json::value& j, ModelManifest& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 18> kKeys = {"name",
                                                             "tag",
                                                             "version",
                                                             "aliases",
                                                             "size",
                                                             "vram_required_mb",
                                                             "quantization",
                                                             "architecture",
                                                             "backend",
                                                             "capabilities",
                                                             "system_prompt",
                                                             "context_window",
                                                             "gguf",
                                                             "pinned",
                                                             "checksum_sha256",
                                                             "benchmark_history",
                                                             "created_at",
                                                             "updated_at"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.Name, errs, p);
      case 1:
        return ReadValue(v, out.Tag, errs, p);
      case 2:
        return ReadValue(v, out.Version, errs, p);
      case 3:
        return ReadValue(v, out.Aliases, errs, p);
      case 4:
        return ReadValue(v, out.Size, errs, p);
      case 5:
        return ReadValue(v, out.VRAMRequiredMB, errs, p);
      case 6:
        return ReadValue(v, out.Quantization, errs, p);
      case 7:
        return ReadValue(v, out.Architecture, errs, p);
      case 8:
        return ReadValue(v, out.Backend, errs, p);
      case 9:
        return ReadValue(v, out.Capabilities, errs, p);
      case 10:
        return ReadValue(v, out.SystemPrompt, errs, p);
      case 11:
        return ReadValue(v, out.ContextWindow, errs, p);
      case 12:
        return ReadValue(v, out.GGUF, errs, p);
      case 13:
        return ReadValue(v, out.Pinned, errs, p);
      case 14:
        return ReadValue(v, out.ChecksumSHA256, errs, p);
      case 15:
        return ReadValue(v, out.BenchmarkHistory, errs, p);
      case 16:
        return ReadValue(v, out.CreatedAt, errs, p);
      case 17:
        return ReadValue(v, out.UpdatedAt, errs, p);
    }
  });
}

// LoadedModel

void Write(JsonWriter& w, const LoadedModel& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("vram_usage_mb");
  w.Int(v.VRAMUsageMB);
  w.Key("loaded_at");
  w.Time(v.LoadedAt);
  w.Key("last_access_at");
  w.Time(v.LastAccessAt);
  w.Key("priority");
  w.Int(v.Priority);
  w.Key("pinned");
  w.Bool(v.Pinned);
  w.EndObject();
}

void ReadValue(const json::value& j, LoadedModel& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "name", "vram_usage_mb", "loaded_at", "last_access_at", "priority", "pinned"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.Name, errs, p);
      case 1:
        return ReadValue(v, out.VRAMUsageMB, errs, p);
      case 2:
        return ReadValue(v, out.LoadedAt, errs, p);
      case 3:
        return ReadValue(v, out.LastAccessAt, errs, p);
      case 4:
        return ReadValue(v, out.Priority, errs, p);
      case 5:
        return ReadValue(v, out.Pinned, errs, p);
    }
  });
}

// GPUStats

void Write(JsonWriter& w, const GPUStats& v) {
  w.BeginObject();
  w.Key("device_id");
  w.Int(v.DeviceID);
  w.Key("name");
  w.String(v.Name);
  w.Key("backend");
  w.String(v.Backend);
  w.Key("total_vram_mb");
  w.Int(v.TotalVRAMMB);
  w.Key("used_vram_mb");
  w.Int(v.UsedVRAMMB);
  w.Key("free_vram_mb");
  w.Int(v.FreeVRAMMB);
  w.Key("gpu_utilization_pct");
  w.Double(v.GPUUtilization);
  w.Key("core_temp_celsius");
  w.Double(v.CoreTempCelsius);
  w.EndObject();
}

void ReadValue(const json::value& j, GPUStats& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 8> kKeys = {"device_id",
                                                            "name",
                                                            "backend",
                                                            "total_vram_mb",
                                                            "used_vram_mb",
                                                            "free_vram_mb",
                                                            "gpu_utilization_pct",
                                                            "core_temp_celsius"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.DeviceID, errs, p);
      case 1:
        return ReadValue(v, out.Name, errs, p);
      case 2:
        return ReadValue(v, out.Backend, errs, p);
      case 3:
        return ReadValue(v, out.TotalVRAMMB, errs, p);
      case 4:
        return ReadValue(v, out.UsedVRAMMB, errs, p);
      case 5:
        return ReadValue(v, out.FreeVRAMMB, errs, p);
      case 6:
        return ReadValue(v, out.GPUUtilization, errs, p);
      case 7:
        return ReadValue(v, out.CoreTempCelsius, errs, p);
    }
  });
}

// SystemStatus

void Write(JsonWriter& w, const SystemStatus& v) {
  w.BeginObject();
  w.Key("version");
  w.String(v.Version);
  w.Key("uptime_seconds");
  w.Int(v.UptimeSeconds);
  w.Key("gpus");
  Write(w, v.GPUs);
  w.Key("total_ram_mb");
  w.Int(v.TotalRAMMB);
  w.Key("used_ram_mb");
  w.Int(v.UsedRAMMB);
  w.Key("active_models");
  Write(w, v.ActiveModels);
  w.Key("active_requests");
  w.Int(v.ActiveRequests);
  w.Key("queue_depth");
  w.Int(v.QueueDepth);
  w.Key("total_inferences");
  w.Int(v.TotalInferences);
  w.EndObject();
}

void ReadValue(const json::value& j, SystemStatus& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 9> kKeys = {
      "version",       "uptime_seconds",  "gpus",        "total_ram_mb",    "used_ram_mb",
      "active_models", "active_requests", "queue_depth", "total_inferences"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.Version, errs, p);
      case 1:
        return ReadValue(v, out.UptimeSeconds, errs, p);
      case 2:
        return ReadValue(v, out.GPUs, errs, p);
      case 3:
        return ReadValue(v, out.TotalRAMMB, errs, p);
      case 4:
        return ReadValue(v, out.UsedRAMMB, errs, p);
      case 5:
        return ReadValue(v, out.ActiveModels, errs, p);
      case 6:
        return ReadValue(v, out.ActiveRequests, errs, p);
      case 7:
        return ReadValue(v, out.QueueDepth, errs, p);
      case 8:
        return ReadValue(v, out.TotalInferences, errs, p);
    }
  });
}

// PluginManifest

void Write(JsonWriter& w, const PluginManifest& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("name");
  w.String(v.Name);
  w.Key("version");
  w.String(v.Version);
  w.Key("type");
  w.String(v.Type);
  w.Key("description");
  w.String(v.Description);
  w.Key("enabled");
  w.Bool(v.Enabled);
  if (hasElements(v.Config)) {
    w.Key("config");
    writeAnyMap(w, v.Config);
  }
  w.EndObject();
}

void ReadValue(const json::value& j, PluginManifest& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "id", "name", "version", "type", "description", "enabled", "config"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.ID, errs, p);
      case 1:
        return ReadValue(v, out.Name, errs, p);
      case 2:
        return ReadValue(v, out.Version, errs, p);
      case 3:
        return ReadValue(v, out.Type, errs, p);
      case 4:
        return ReadValue(v, out.Description, errs, p);
      case 5:
        return ReadValue(v, out.Enabled, errs, p);
      case 6:
        return ReadValue(v, out.Config, errs, p);
    }
  });
}

// ClusterNode

void Write(JsonWriter& w, const ClusterNode& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("hostname");
  w.String(v.Hostname);
  w.Key("address");
  w.String(v.Address);
  w.Key("status");
  w.String(v.Status);
  w.Key("gpus");
  Write(w, v.GPUs);
  w.Key("total_ram_mb");
  w.Int(v.TotalRAMMB);
  w.Key("used_ram_mb");
  w.Int(v.UsedRAMMB);
  w.Key("active_models");
  writeStrings(w, v.ActiveModels);
  if (hasElements(v.Labels)) {
    w.Key("labels");
    writeStringMap(w, v.Labels);
  }
  w.Key("last_heartbeat");
  w.Time(v.LastHeartbeat);
  w.Key("registered_at");
  w.Time(v.RegisteredAt);
  w.EndObject();
}

void ReadValue(const json::value& j, ClusterNode& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 11> kKeys = {
      "id",          "hostname",      "address", "status",         "gpus",         "total_ram_mb",
      "used_ram_mb", "active_models", "labels",  "last_heartbeat", "registered_at"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.ID, errs, p);
      case 1:
        return ReadValue(v, out.Hostname, errs, p);
      case 2:
        return ReadValue(v, out.Address, errs, p);
      case 3:
        return ReadValue(v, out.Status, errs, p);
      case 4:
        return ReadValue(v, out.GPUs, errs, p);
      case 5:
        return ReadValue(v, out.TotalRAMMB, errs, p);
      case 6:
        return ReadValue(v, out.UsedRAMMB, errs, p);
      case 7:
        return ReadValue(v, out.ActiveModels, errs, p);
      case 8:
        return ReadValue(v, out.Labels, errs, p);
      case 9:
        return ReadValue(v, out.LastHeartbeat, errs, p);
      case 10:
        return ReadValue(v, out.RegisteredAt, errs, p);
    }
  });
}

}  // namespace tw::types
