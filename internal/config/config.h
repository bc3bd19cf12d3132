#pragma once
// Config: the server's settings, built from fixed defaults, then an optional JSON file, then the
// TW_* environment variables. A configuration file that exists but cannot be read or decoded is
// an error, never silently skipped: a dropped "api_keys" would open the server to everyone.
//
// A Config is a plain value: after start-up nothing writes it, so request threads read it without
// locking. A ConfigWatcher may poll the file it came from and hand freshly loaded configurations
// to a callback; the configuration it was started from keeps its values.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "pkg/types/json_reader.h"
#include "pkg/types/json_writer.h"
#include "pkg/types/timestamp.h"

namespace tw::config {

class Config {
 public:
  std::string Host = "0.0.0.0";
  int64_t Port = 11434;
  std::string ModelDir;  // <home>/.tarnwick/models
  int64_t MaxVRAMAllocation = 0;
  // The chat model that wins a routing tie or miss among the installed chat models: the
  // catalogue name of the default chat model `make serve` fetches (hf.co/HuggingFaceTB/
  // SmolLM2-135M-Instruct, converted to Q8_0).
  std::string DefaultModel = "smollm2-135m-instruct";
  // The embedding model that answers when a request names none (or a name the catalogue does
  // not know): its catalogue name, as a pull of hf.co/<owner>/<repo> names it (the repository's
  // name lower-cased). Read from "embedding_model" and TW_EMBEDDING_MODEL; not part of the
  // printed JSON form.
  std::string EmbeddingModel = "all-minilm-l6-v2";
  std::vector<std::string> APIKeys;  // empty list by default; written []
  std::string JWTSecret;
  int64_t RateLimitRPS = 100;
  std::vector<std::string> CORSHosts = {"*"};
  std::string LogLevel = "INFO";
  bool EnableTelemetry = true;
  std::string PluginDir;  // <home>/.tarnwick/plugins
  int64_t HotCacheModels = 3;
  // Base addresses of the upstream servers that the Ollama and vLLM drivers call. Read from the
  // file ("ollama_url", "vllm_url") and the environment (TW_OLLAMA_URL, TW_VLLM_URL), checked at
  // start; not part of the printed JSON form.
  std::string OllamaURL = "http://localhost:11434";
  std::string VLLMURL = "http://localhost:8000";

  // Resource limits. Read from the file like the fields above, but not part of the printed JSON
  // form (Write), which keeps the thirteen keys.
  int64_t MemoryMaxBytes = 64ll << 20;      // "memory_max_bytes"; 0 or less: no cap
  int64_t MemoryIdleTimeoutSeconds = 3600;  // "memory_idle_timeout_seconds"; 0: never
  int64_t MaxConcurrentPulls = 2;           // "max_concurrent_pulls"; 0 or less: no pulls
  int64_t PullStallTimeoutSeconds = 60;     // "pull_stall_timeout_seconds"
  int64_t PullMaxBytes = 0;                 // "pull_max_bytes"; 0 or less: no limit
  int64_t ImportMaxBytes = 64ll << 30;      // "import_max_bytes"; 0 or less: no limit

  // Where LoadConfig read this configuration: the path it was given ("" for none) and the file's
  // modification time then (the zero instant when there was no file). Not part of the JSON form.
  std::string SourcePath;
  types::Timestamp SourceModTime;

  // "<Host>:<Port>", the listen address.
  std::string Address() const;
};

// The interval at which a ConfigWatcher looks at the file.
inline constexpr std::chrono::milliseconds kReloadInterval{3000};

// Watches the file a configuration was loaded from, on a thread of its own that runs until this
// object is destroyed (the destructor stops and joins it). Does nothing when the configuration
// came from no file. Every `interval` (the first time `interval` after the start) it looks at
// the file; when its modification time is strictly later than the last one seen (at first the
// configuration's SourceModTime), it records that time, loads a new configuration from the same
// path (environment and directory creation included), logs "[CONFIG] Configuration hot-reloaded
// from <path>" and hands the new configuration to `onReload` (which may be empty). A file that
// cannot be loaded logs "[CONFIG] Configuration reload ignored: <error>" and reaches no callback.
// `onReload` runs on the watcher's thread.
class ConfigWatcher {
 public:
  using ReloadCallback = std::function<void(std::unique_ptr<Config>)>;

  ConfigWatcher(const Config& loaded, ReloadCallback onReload,
                std::chrono::milliseconds interval = kReloadInterval);
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

 private:
  void watch(std::stop_token stop);

  const std::string path_;
  types::Timestamp lastSeen_;  // touched by the watcher thread only
  const ReloadCallback onReload_;
  const std::chrono::milliseconds interval_;
  std::jthread thread_;  // declared last: stopped and joined before the other members go
};

// A configuration holding the defaults, with no source path and a zero modification time. ModelDir
// and PluginDir lie under `home`, or under files::UserHomeDir() when none is given; an empty `home`
// makes them the relative paths ".tarnwick/models" and ".tarnwick/plugins".
std::unique_ptr<Config> DefaultConfig();
std::unique_ptr<Config> DefaultConfig(std::string_view home);

// The largest configuration file that is read.
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;

// Defaults, then the JSON file at `path` (when non-empty; keys matched ignoring case, unknown
// keys ignored, null values keep the default), then TW_HOST, TW_PORT, TW_MODEL_DIR,
// TW_DEFAULT_MODEL, TW_EMBEDDING_MODEL, TW_API_KEYS, TW_JWT_SECRET, TW_LOG_LEVEL, TW_OLLAMA_URL and
// TW_VLLM_URL (each only when non-empty). Creates ModelDir and PluginDir (mode 0755, with parents;
// failures ignored). A path naming no file logs "[CONFIG] Configuration file <path> not found;
// using defaults and environment" and loads as if no path were given (the path is still kept for
// the watcher). Fails with "configuration file <path>: <problem>" when the file exists but is not a
// regular file, exceeds kMaxConfigFileBytes, cannot be read, is not JSON, is not an object, or
// holds a value of the wrong kind for its key.
Result<std::unique_ptr<Config>> LoadConfig(const std::string& path);

// The JSON form: the thirteen keys in table order ("host" ... "hot_cache_models"); the resource
// limits are not written.
void Write(types::JsonWriter& w, const Config& c);
// Reads a JSON object into `c` by the reading rules: the thirteen keys, the resource limits and
// the upstream addresses; keys that select no field are ignored.
void ReadValue(const boost::json::value& j, Config& c, types::ReadErrors& errs,
               std::string_view path);

}  // namespace tw::config
