#include <array>
#include <optional>
#include <string_view>

#include "internal/config/config.h"

namespace tw::config {

namespace {

// The thirteen keys of the JSON form, then the resource limits and the upstream addresses, which
// are read but not written.
constexpr std::array<std::string_view, 20> kKeys = {"host",
                                                    "port",
                                                    "model_dir",
                                                    "max_vram_allocation_mb",
                                                    "default_model",
                                                    "api_keys",
                                                    "jwt_secret",
                                                    "rate_limit_rps",
                                                    "cors_hosts",
                                                    "log_level",
                                                    "enable_telemetry",
                                                    "plugin_dir",
                                                    "hot_cache_models",
                                                    "memory_max_bytes",
                                                    "memory_idle_timeout_seconds",
                                                    "max_concurrent_pulls",
                                                    "pull_stall_timeout_seconds",
                                                    "pull_max_bytes",
                                                    "ollama_url",
                                                    "vllm_url"};

void writeList(types::JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Lists replace the field only when the value was read as a list (null keeps the field).
void readList(const boost::json::value& v, std::vector<std::string>& out, types::ReadErrors& errs,
              std::string_view path) {
  std::optional<std::vector<std::string>> read;
  types::ReadValue(v, read, errs, path);
  if (read) out = std::move(*read);
}

}  // namespace

void Write(types::JsonWriter& w, const Config& c) {
  w.BeginObject();
  w.Key("host");
  w.String(c.Host);
  w.Key("port");
  w.Int(c.Port);
  w.Key("model_dir");
  w.String(c.ModelDir);
  w.Key("max_vram_allocation_mb");
  w.Int(c.MaxVRAMAllocation);
  w.Key("default_model");
  w.String(c.DefaultModel);
  w.Key("api_keys");
  writeList(w, c.APIKeys);
  w.Key("jwt_secret");
  w.String(c.JWTSecret);
  w.Key("rate_limit_rps");
  w.Int(c.RateLimitRPS);
  w.Key("cors_hosts");
  writeList(w, c.CORSHosts);
  w.Key("log_level");
  w.String(c.LogLevel);
  w.Key("enable_telemetry");
  w.Bool(c.EnableTelemetry);
  w.Key("plugin_dir");
  w.String(c.PluginDir);
  w.Key("hot_cache_models");
  w.Int(c.HotCacheModels);
  w.EndObject();
}

void ReadValue(const boost::json::value& j, Config& c, types::ReadErrors& errs,
               std::string_view path) {
  if (j.is_null()) return;
  const boost::json::object* obj = j.if_object();
  if (obj == nullptr) {
    errs.Add("json: the configuration must be an object");
    return;
  }
  for (const auto& [key, v] : *obj) {
    const std::string_view k(key.data(), key.size());
    switch (types::MatchField(k, kKeys)) {
      case 0:
        types::ReadValue(v, c.Host, errs, "host");
        break;
      case 1:
        types::ReadValue(v, c.Port, errs, "port");
        break;
      case 2:
        types::ReadValue(v, c.ModelDir, errs, "model_dir");
        break;
      case 3:
        types::ReadValue(v, c.MaxVRAMAllocation, errs, "max_vram_allocation_mb");
        break;
      case 4:
        types::ReadValue(v, c.DefaultModel, errs, "default_model");
        break;
      case 5:
        readList(v, c.APIKeys, errs, "api_keys");
        break;
      case 6:
        types::ReadValue(v, c.JWTSecret, errs, "jwt_secret");
        break;
      case 7:
        types::ReadValue(v, c.RateLimitRPS, errs, "rate_limit_rps");
        break;
      case 8:
        readList(v, c.CORSHosts, errs, "cors_hosts");
        break;
      case 9:
        types::ReadValue(v, c.LogLevel, errs, "log_level");
        break;
      case 10:
        types::ReadValue(v, c.EnableTelemetry, errs, "enable_telemetry");
        break;
      case 11:
        types::ReadValue(v, c.PluginDir, errs, "plugin_dir");
        break;
      case 12:
        types::ReadValue(v, c.HotCacheModels, errs, "hot_cache_models");
        break;
      case 13:
        types::ReadValue(v, c.MemoryMaxBytes, errs, "memory_max_bytes");
        break;
      case 14:
        types::ReadValue(v, c.MemoryIdleTimeoutSeconds, errs, "memory_idle_timeout_seconds");
        break;
      case 15:
        types::ReadValue(v, c.MaxConcurrentPulls, errs, "max_concurrent_pulls");
        break;
      case 16:
        types::ReadValue(v, c.PullStallTimeoutSeconds, errs, "pull_stall_timeout_seconds");
        break;
      case 17:
        types::ReadValue(v, c.PullMaxBytes, errs, "pull_max_bytes");
        break;
      case 18:
        types::ReadValue(v, c.OllamaURL, errs, "ollama_url");
        break;
      case 19:
        types::ReadValue(v, c.VLLMURL, errs, "vllm_url");
        break;
      default:
        break;
    }
  }
}

}  // namespace tw::config
