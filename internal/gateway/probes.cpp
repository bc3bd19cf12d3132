// The endpoints outside the middleware: /health, /version and /metrics.

#include "internal/gateway/handlers.h"
#include "pkg/types/json_writer.h"

namespace tw::gateway {

Response handleHealth(Request&, StatusSources s) {
  // The hardware snapshot may run nvidia-smi: it is worker-pool work.
  return Deferred{
      Lane::kGeneral, [s] {
        const types::SystemStatus status =
            s.inspector.GetSystemStatus(s.sched.GetLoadedModels(), 0, s.engine.TotalInferences());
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
        return Response(JsonReply(200, jw.Finish()));
      }};
}

Response handleVersion(Request&) {
  return JsonReply(
      200,
      "{\"api_compat\":\"v1\",\"build\":\"production-phase2\",\"version\":\"1.0.0-tarnwick\"}\n");
}

Response handleMetrics(Request&, telemetry::TelemetryExporter& exporter) {
  return Deferred{Lane::kGeneral, [&exporter] {
                    Reply reply{200, {}, exporter.Render()};
                    reply.fields.set(http::field::content_type, telemetry::kMetricsContentType);
                    return Response(std::move(reply));
                  }};
}

}  // namespace tw::gateway
