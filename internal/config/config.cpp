#include "internal/config/config.h"

#include <sys/stat.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "internal/base/logger.h"
#include "internal/config/paths.h"
#include "pkg/types/json_reader.h"

namespace tw::config {

namespace {

constexpr std::chrono::milliseconds kReloadInterval{3000};

// The value of environment variable `name` when it is set and non-empty.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A decimal integer: an optional sign followed by digits and nothing else, within int64.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value still fits.
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> splitAtCommas(std::string_view s) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.emplace_back(s.substr(start));
      return pieces;
    }
    pieces.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// The modification time of the file at `path`, or nullopt when its status cannot be read.
std::optional<types::Timestamp> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  types::Timestamp t;
  t.unix_seconds = st.st_mtim.tv_sec;
  t.nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return t;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

void applyEnvironment(Config& c) {
  if (auto v = envValue("TW_HOST")) c.Host = *v;
  if (auto v = envValue("TW_PORT")) {
    if (auto port = parseDecimal(*v)) c.Port = *port;
  }
  if (auto v = envValue("TW_MODEL_DIR")) c.ModelDir = *v;
  if (auto v = envValue("TW_DEFAULT_MODEL")) c.DefaultModel = *v;
  if (auto v = envValue("TW_API_KEYS")) c.APIKeys = splitAtCommas(*v);
  if (auto v = envValue("TW_JWT_SECRET")) c.JWTSecret = *v;
  if (auto v = envValue("TW_LOG_LEVEL")) c.LogLevel = *v;
}

}  // namespace

std::string Config::Address() const { return Host + ":" + std::to_string(Port); }

std::unique_ptr<Config> DefaultConfig() { return DefaultConfig(HomeDir()); }

std::unique_ptr<Config> DefaultConfig(std::string_view home) {
  auto c = std::make_unique<Config>();
  c->ModelDir = JoinPath({home, ".tarnwick", "models"});
  c->PluginDir = JoinPath({home, ".tarnwick", "plugins"});
  return c;
}

std::unique_ptr<Config> LoadConfig(const std::string& path) {
  auto c = DefaultConfig();
  c->configPath = path;
  if (!path.empty()) {
    if (auto mtime = modTime(path)) {
      c->lastMod = *mtime;
      if (auto text = readFile(path)) {
        // An undecodable file, or one with wrongly typed keys, is not reported: whatever could
        // be read applies and the rest keeps its defaults.
        if (auto parsed = types::ParseJSON(*text)) {
          types::ReadErrors errs;
          ReadValue(*parsed, *c, errs, "");
        }
      }
    }
  }
  applyEnvironment(*c);
  MkdirAll(c->ModelDir, 0755);
  MkdirAll(c->PluginDir, 0755);
  return c;
}

void Config::StartHotReloadWatcher(std::function<void(std::unique_ptr<Config>)> onReload) {
  StartHotReloadWatcher(std::move(onReload), kReloadInterval);
}

void Config::StartHotReloadWatcher(std::function<void(std::unique_ptr<Config>)> onReload,
                                   std::chrono::milliseconds interval) {
  if (configPath.empty()) return;
  // Replacing a running watcher stops and joins it first.
  watcher = std::jthread([this, onReload = std::move(onReload), interval](std::stop_token stop) {
    watch(stop, onReload, interval);
  });
}

void Config::watch(std::stop_token stop, std::function<void(std::unique_ptr<Config>)> onReload,
                   std::chrono::milliseconds interval) {
  std::mutex sleepMu;
  std::condition_variable_any wake;
  auto next = std::chrono::steady_clock::now() + interval;
  while (true) {
    {
      // Only a stop request ends the wait early.
      std::unique_lock lock(sleepMu);
      wake.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) return;
    }
    // Ticks missed while a reload ran are dropped, not caught up.
    const auto now = std::chrono::steady_clock::now();
    do {
      next += interval;
    } while (next <= now);
    auto mtime = modTime(configPath);
    if (!mtime) continue;
    {
      std::unique_lock lock(mu);
      if (!(*mtime > lastMod)) continue;
      lastMod = *mtime;
    }
    std::unique_ptr<Config> fresh = LoadConfig(configPath);
    log::Printf("[CONFIG] Configuration hot-reloaded from {}", configPath);
    if (onReload) onReload(std::move(fresh));
  }
}

}  // namespace tw::config
