#include "internal/config/config.h"
#include "pkg/types/json_fields.h"

namespace tw::config {

namespace {

using types::Field;
using types::kReadOnly;

// The thirteen keys of the JSON form, then the resource limits, the embedding model and the
// upstream addresses, which are read but not written. One field a line.
// clang-format off
constexpr auto kConfigFields = types::JsonFields(
    Field("host",                        &Config::Host),
    Field("port",                        &Config::Port),
    Field("model_dir",                   &Config::ModelDir),
    Field("max_vram_allocation_mb",      &Config::MaxVRAMAllocation),
    Field("default_model",               &Config::DefaultModel),
    Field("api_keys",                    &Config::APIKeys),
    Field("jwt_secret",                  &Config::JWTSecret),
    Field("rate_limit_rps",              &Config::RateLimitRPS),
    Field("cors_hosts",                  &Config::CORSHosts),
    Field("log_level",                   &Config::LogLevel),
    Field("enable_telemetry",            &Config::EnableTelemetry),
    Field("plugin_dir",                  &Config::PluginDir),
    Field("hot_cache_models",            &Config::HotCacheModels),
    Field("memory_max_bytes",            &Config::MemoryMaxBytes,           kReadOnly),
    Field("memory_idle_timeout_seconds", &Config::MemoryIdleTimeoutSeconds, kReadOnly),
    Field("max_concurrent_pulls",        &Config::MaxConcurrentPulls,       kReadOnly),
    Field("pull_stall_timeout_seconds",  &Config::PullStallTimeoutSeconds,  kReadOnly),
    Field("pull_max_bytes",              &Config::PullMaxBytes,             kReadOnly),
    Field("embedding_model",             &Config::EmbeddingModel,           kReadOnly),
    Field("import_max_bytes",            &Config::ImportMaxBytes,           kReadOnly),
    Field("ollama_url",                  &Config::OllamaURL,                kReadOnly),
    Field("vllm_url",                    &Config::VLLMURL,                  kReadOnly));
// clang-format on

}  // namespace

void Write(types::JsonWriter& w, const Config& c) { types::WriteFields<kConfigFields>(w, c); }

void ReadValue(const boost::json::value& j, Config& c, types::ReadErrors& errs,
               std::string_view path) {
  // A file holding null (or any value other than an object) configures nothing: it is refused
  // like any other unusable file rather than read as "use the defaults".
  const boost::json::object* obj = j.if_object();
  if (obj == nullptr) {
    errs.Add("json: the configuration must be an object");
    return;
  }
  types::ReadMembers<kConfigFields>(*obj, c, errs, path);
}

}  // namespace tw::config
