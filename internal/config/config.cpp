#include "internal/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/logger.h"
#include "pkg/types/json_reader.h"

namespace tw::config {

namespace {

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

types::Timestamp toTimestamp(const struct stat& st) {
  types::Timestamp t;
  t.unix_seconds = st.st_mtim.tv_sec;
  t.nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return t;
}

// The modification time of the file at `path`, or nullopt when its status cannot be read.
std::optional<types::Timestamp> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return toTimestamp(st);
}

// What reading the configuration file found.
struct FileRead {
  bool missing = false;  // no file at the path: not an error
  std::optional<types::Timestamp> mtime;
  std::string text;
};

// Reads the configuration file. Only a regular file of at most kMaxConfigFileBytes is read: a
// FIFO would block start-up and a device such as /dev/zero never ends. The file is opened
// without blocking and checked again on the open descriptor, so a path swapped between the two
// checks is refused as well.
Result<FileRead> readConfigFile(const std::string& path) {
  FileRead out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      out.missing = true;
      return out;
    }
    return Fail(std::strerror(errno));
  }
  out.mtime = toTimestamp(st);
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return Fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  const std::string tooLarge = fmt::format("larger than {} bytes", kMaxConfigFileBytes);
  if (st.st_size > static_cast<off_t>(kMaxConfigFileBytes)) return Fail(tooLarge);
  // Read one byte beyond the limit, so a file that grew after the check is caught too.
  std::string text(kMaxConfigFileBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxConfigFileBytes) return Fail(tooLarge);
  text.resize(got);
  out.text = std::move(text);
  return out;
}

void applyEnvironment(Config& c) {
  if (auto v = envValue("TW_HOST")) c.Host = *v;
  if (auto v = envValue("TW_PORT")) {
    if (auto port = parseDecimal(*v)) c.Port = *port;
  }
  if (auto v = envValue("TW_MODEL_DIR")) c.ModelDir = *v;
  if (auto v = envValue("TW_DEFAULT_MODEL")) c.DefaultModel = *v;
  if (auto v = envValue("TW_EMBEDDING_MODEL")) c.EmbeddingModel = *v;
  if (auto v = envValue("TW_API_KEYS")) c.APIKeys = splitAtCommas(*v);
  if (auto v = envValue("TW_JWT_SECRET")) c.JWTSecret = *v;
  if (auto v = envValue("TW_LOG_LEVEL")) c.LogLevel = *v;
  if (auto v = envValue("TW_OLLAMA_URL")) c.OllamaURL = *v;
  if (auto v = envValue("TW_VLLM_URL")) c.VLLMURL = *v;
}

}  // namespace

std::string Config::Address() const { return Host + ":" + std::to_string(Port); }

std::unique_ptr<Config> DefaultConfig() { return DefaultConfig(files::UserHomeDir()); }

std::unique_ptr<Config> DefaultConfig(std::string_view home) {
  auto c = std::make_unique<Config>();
  c->ModelDir = files::JoinPath({home, ".tarnwick", "models"});
  c->PluginDir = files::JoinPath({home, ".tarnwick", "plugins"});
  return c;
}

Result<std::unique_ptr<Config>> LoadConfig(const std::string& path) {
  auto c = DefaultConfig();
  c->SourcePath = path;
  if (!path.empty()) {
    auto problem = [&](const std::string& what) {
      return Fail(fmt::format("configuration file {}: {}", path, what));
    };
    auto file = readConfigFile(path);
    if (!file) return problem(file.error().message());
    if (file->missing) {
      // Not an error: the watcher picks the file up once it is created.
      log::Linef("[CONFIG] Configuration file {} not found; using defaults and environment", path);
    } else {
      c->SourceModTime = *file->mtime;
      auto parsed = types::ParseJSON(file->text);
      if (!parsed) return problem(parsed.error().message());
      // A value of the wrong kind is an error as well: a dropped "api_keys" would leave the
      // server without its key check.
      types::ReadErrors errs;
      ReadValue(*parsed, *c, errs, "");
      if (!errs.ok()) return problem(errs.first());
    }
  }
  applyEnvironment(*c);
  // Not essential: a directory that cannot be made shows up when it is used.
  (void)files::MakeDirs(c->ModelDir, 0755);
  (void)files::MakeDirs(c->PluginDir, 0755);
  return c;
}

ConfigWatcher::ConfigWatcher(const Config& loaded, ReloadCallback onReload,
                             std::chrono::milliseconds interval)
    : path_(loaded.SourcePath),
      lastSeen_(loaded.SourceModTime),
      onReload_(std::move(onReload)),
      interval_(interval) {
  if (path_.empty()) return;
  thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

void ConfigWatcher::watch(std::stop_token stop) {
  const auto interval = interval_;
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
    auto mtime = modTime(path_);
    if (!mtime || !(*mtime > lastSeen_)) continue;
    lastSeen_ = *mtime;
    auto fresh = LoadConfig(path_);
    if (!fresh) {
      log::Linef("[CONFIG] Configuration reload ignored: {}", fresh.error().message());
      continue;
    }
    log::Linef("[CONFIG] Configuration hot-reloaded from {}", path_);
    if (onReload_) onReload_(std::move(*fresh));
  }
}

}  // namespace tw::config
