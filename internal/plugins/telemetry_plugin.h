#pragma once
// TarnwickTelemetryPlugin: the built-in telemetry plug-in the server registers at start-up. It
// holds no state and sends nothing anywhere.

#include "internal/plugins/plugin_registry.h"

namespace tw::plugins {

class TarnwickTelemetryPlugin : public Plugin {
 public:
  // Accepts any action and returns an empty result map.
  Result<types::AnyMap> Execute(std::string_view action, const types::AnyMap& params) override;
  // Accepts any configuration.
  Status Init(const types::AnyMap& config) override;
  // ID "tarnwick-telemetry-datadog", Name "DataDog Tarnwick Telemetry Plugin", Version "1.0.0",
  // Type "telemetry", Description "Exports real-time metrics to DataDog dashboard.", Enabled,
  // no Config.
  types::PluginManifest Manifest() const override;
  Status Shutdown() override;
};

}  // namespace tw::plugins
