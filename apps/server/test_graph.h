#pragma once
// For tests: the server's component graph (ServerComponents) over a fresh temporary directory
// that holds its state, the catalogue in <dir>/models and the audit file <dir>/audit.log.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "apps/server/server_components.h"
#include "internal/config/config.h"

namespace tw::server {

struct TestGraph {
  std::filesystem::path dir;
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<ServerComponents> components;

  TestGraph() = default;
  TestGraph(const TestGraph&) = delete;
  TestGraph& operator=(const TestGraph&) = delete;
  // The graph goes first, then its directory.
  ~TestGraph() {
    components.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Builds the graph from the default configuration, changed by `adjust` when given, in a fresh
// directory named after `prefix` (made unique per process and call).
inline Result<std::unique_ptr<TestGraph>> BuildTestGraph(
    const std::string& prefix, const std::function<void(config::Config&)>& adjust = {}) {
  static std::atomic<int> seq{0};
  auto g = std::make_unique<TestGraph>();
  g->dir = std::filesystem::temp_directory_path() /
           (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
  std::error_code ec;
  std::filesystem::remove_all(g->dir, ec);
  std::filesystem::create_directories(g->dir, ec);
  g->cfg = config::DefaultConfig();
  g->cfg->ModelDir = (g->dir / "models").string();
  if (adjust) adjust(*g->cfg);
  ComponentOptions options;
  options.auditFile = (g->dir / "audit.log").string();
  auto built = ServerComponents::Build(*g->cfg, options);
  if (!built) return Fail(built.error());
  g->components = std::move(*built);
  return g;
}

}  // namespace tw::server
