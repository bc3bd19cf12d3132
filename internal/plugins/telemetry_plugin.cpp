/*
 * Every method succeeds without looking at its arguments; the manifest is the only data the class
 * supplies, and it is built afresh on each call.
 */
#include "internal/plugins/telemetry_plugin.h"

namespace tw::plugins {

Result<types::AnyMap> TarnwickTelemetryPlugin::Execute(std::string_view action,
                                                       const types::AnyMap& params) {
  return types::AnyMap{};
}

Status TarnwickTelemetryPlugin::Init(const types::AnyMap& config) { return {}; }

types::PluginManifest TarnwickTelemetryPlugin::Manifest() const {
  types::PluginManifest m;
  m.ID = "tarnwick-telemetry-datadog";
  m.Name = "DataDog Tarnwick Telemetry Plugin";
  m.Version = "1.0.0";
  m.Type = "telemetry";
  m.Description = "Exports real-time metrics to DataDog dashboard.";
  m.Enabled = true;
  // Config is left unset, so PluginRegistry::Register gives Init an empty map.
  return m;
}

Status TarnwickTelemetryPlugin::Shutdown() { return {}; }

}  // namespace tw::plugins
