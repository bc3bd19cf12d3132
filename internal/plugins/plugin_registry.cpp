/*
 * Keeps plug-ins in a map under the id from their own manifest: Register initializes one before
 * storing it, Find lends out a raw pointer, and UnloadPlugin takes ownership back before shutting
 * it down.
 */
#include "internal/plugins/plugin_registry.h"

#include <mutex>

#include "internal/base/logger.h"

namespace tw::plugins {

Status PluginRegistry::Register(std::unique_ptr<Plugin> plugin) {
  std::unique_lock lock(mu);
  types::PluginManifest manifest = plugin->Manifest();
  if (manifest.ID.empty()) return Fail("plugin manifest ID cannot be empty");
  static const types::AnyMap kNoConfig;
  if (Status s = plugin->Init(manifest.Config ? *manifest.Config : kNoConfig); !s) {
    return Fail(Error::Wrap("failed initializing plugin " + manifest.ID, s.error()));
  }
  // manifest is a copy, so the log line below can still use it after plugin has been moved away.
  plugins.insert_or_assign(manifest.ID, std::move(plugin));
  log::Linef("[PLUGIN] Successfully loaded plugin '{}' ({}, v{})", manifest.Name, manifest.Type,
             manifest.Version);
  return {};
}

Status PluginRegistry::UnloadPlugin(std::string_view id) {
  // Declared outside the block so that both Shutdown and the plug-in's destructor run after the
  // lock is released.
  std::unique_ptr<Plugin> removed;
  {
    std::unique_lock lock(mu);
    auto it = plugins.find(id);
    if (it == plugins.end()) return Fail("plugin " + std::string(id) + " not found");
    removed = std::move(it->second);
    plugins.erase(it);
  }
  return removed->Shutdown();
}

Plugin* PluginRegistry::Find(std::string_view id) const {
  std::shared_lock lock(mu);
  auto it = plugins.find(id);
  return it == plugins.end() ? nullptr : it->second.get();
}

}  // namespace tw::plugins
