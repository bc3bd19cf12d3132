#pragma once
// Plugin and PluginRegistry: plug-ins kept by id for the life of the process.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "pkg/types/records.h"

namespace tw::plugins {

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Runs `action` with `params`; returns the result map.
  virtual Result<types::AnyMap> Execute(std::string_view action, const types::AnyMap& params) = 0;
  // Prepares the plug-in with its manifest's configuration (empty when the manifest has none).
  virtual Status Init(const types::AnyMap& config) = 0;
  virtual types::PluginManifest Manifest() const = 0;
  virtual Status Shutdown() = 0;
};

// Thread safety: Register, UnloadPlugin and Find may be called from any number of threads at
// once. `mu` guards the id-to-plug-in map: Register holds it exclusively for its whole run (the
// plug-in's Manifest and Init calls and the log line included), UnloadPlugin holds it
// exclusively to take the plug-in out and calls Shutdown after releasing it, and Find holds it
// shared. The Plugin objects themselves are not guarded: a caller of Execute on a pointer from
// Find must not race with the unloading or replacing of that plug-in.
class PluginRegistry {
 public:
  // Under the write lock for its whole run: refuses an empty manifest id with "plugin manifest
  // ID cannot be empty" (Init not called); calls Init and refuses a failure with "failed
  // initializing plugin <id>: <cause>" (cause kept); stores the plug-in under its id, replacing
  // (without shutting down) any plug-in stored there; logs "[PLUGIN] Successfully loaded plugin
  // '<name>' (<type>, v<version>)".
  Status Register(std::unique_ptr<Plugin> plugin);

  // Removes the plug-in stored under `id` and shuts it down (outside the lock), returning the
  // shutdown's error; "plugin <id> not found" when there is none.
  Status UnloadPlugin(std::string_view id);

  // The plug-in stored under `id`, or nullptr. The pointer stays valid until it is replaced or
  // unloaded.
  Plugin* Find(std::string_view id) const;

 private:
  std::map<std::string, std::unique_ptr<Plugin>, std::less<>> plugins;
  mutable std::shared_mutex mu;
};

}  // namespace tw::plugins
