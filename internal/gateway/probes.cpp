// The endpoints outside the middleware: /health, /version and /metrics.

#include "internal/gateway/server.h"
#include "pkg/types/json_writer.h"

namespace tw::gateway {

std::vector<types::LoadedModel> Server::residentModels() const { return sched.GetLoadedModels(); }

int64_t Server::inferenceTotal() const { return engine.TotalInferences(); }

void Server::handleHealth(ResponseWriter& w, Request& r) {
  const types::SystemStatus status =
      inspector.GetSystemStatus(residentModels(), 0, inferenceTotal());
  types::JsonWriter jw(types::JsonForm::kLine);
  jw.BeginObject();
  jw.Key("engine");
  jw.String("tarnwick-engine");
  jw.Key("gpus_available");
  jw.Int(status.GPUs ? static_cast<int64_t>(status.GPUs->size()) : 0);
  jw.Key("models_resident");
  jw.Int(status.ActiveModels ? static_cast<int64_t>(status.ActiveModels->size()) : 0);
  jw.Key("status");
  jw.String("ok");
  jw.Key("uptime_seconds");
  jw.Int(status.UptimeSeconds);
  jw.EndObject();
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(jw.Finish());
}

void Server::handleVersion(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(
      "{\"api_compat\":\"v1\",\"build\":\"production-phase2\",\"version\":\"1.0.0-tarnwick\"}\n");
}

void Server::handleMetrics(ResponseWriter& w, Request& r) {
  const std::string page = exporter.Render();
  w.Header().Set("Content-Type", telemetry::kMetricsContentType);
  w.WriteHeader(200);
  w.Write(page);
}

}  // namespace tw::gateway
