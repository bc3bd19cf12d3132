// The endpoints outside the middleware: /health, /version and /metrics.
//
// /health and /metrics answer on the I/O thread while the inspector holds a fresh GPU list (it
// keeps one for up to a second); only when a probe has to run (which may start nvidia-smi) do
// they go to the worker pool.

#include "internal/gateway/handlers.h"
#include "pkg/types/json_writer.h"

namespace tw::gateway {
namespace {

Reply healthReply(size_t gpus, size_t resident, int64_t uptimeSeconds) {
  types::JsonWriter jw(types::JsonForm::kLine);
  jw.BeginObject();
  jw.Key("engine");
  jw.String("tarnwick-engine");
  jw.Key("gpus_available");
  jw.Int(static_cast<int64_t>(gpus));
  jw.Key("models_resident");
  jw.Int(static_cast<int64_t>(resident));
  jw.Key("status");
  jw.String("ok");
  jw.Key("uptime_seconds");
  jw.Int(uptimeSeconds);
  jw.EndObject();
  return JsonReply(200, jw.Finish());
}

Reply metricsReply(std::string page) {
  Reply reply{200, {}, std::move(page)};
  reply.fields.set(http::field::content_type, telemetry::kMetricsContentType);
  return reply;
}

}  // namespace

Response handleHealth(Request&, StatusSources s) {
  if (auto gpus = s.inspector.CachedGPUCount()) {
    return healthReply(*gpus, s.sched.GetLoadedModels().size(), s.inspector.UptimeSeconds());
  }
  return Deferred{
      Lane::kGeneral, [s] {
        const types::SystemStatus status =
            s.inspector.GetSystemStatus(s.sched.GetLoadedModels(), 0, s.engine.TotalInferences());
        return Response(healthReply(status.GPUs ? status.GPUs->size() : 0,
                                    status.ActiveModels ? status.ActiveModels->size() : 0,
                                    status.UptimeSeconds));
      }};
}

Response handleVersion(Request&) {
  return JsonReply(
      200,
      "{\"api_compat\":\"v1\",\"build\":\"production-phase2\",\"version\":\"1.0.0-tarnwick\"}\n");
}

Response handleMetrics(Request&, telemetry::TelemetryExporter& exporter) {
  if (auto page = exporter.TryRender()) return metricsReply(std::move(*page));
  return Deferred{Lane::kGeneral,
                  [&exporter] { return Response(metricsReply(exporter.Render())); }};
}

}  // namespace tw::gateway
