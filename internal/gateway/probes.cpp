// The endpoints outside the middleware: /health, /version and /metrics.
//
// /health and /metrics answer on the I/O thread while the inspector holds a fresh GPU list (it
// keeps one for up to a second). Otherwise one request runs the probe (which may start
// nvidia-smi) on the general lane, and those that arrive meanwhile wait for it holding no thread:
// a hung tool cannot fill the lane with waiting probes and stall the routes that need it.

#include "internal/gateway/errors.h"
#include "internal/gateway/handlers.h"
#include "internal/gateway/streams.h"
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

Response afterProbe(Request& r, runtime::HardwareInspector& inspector,
                    std::function<Reply()> make) {
  using State = runtime::HardwareInspector::ProbeState;
  auto queue = std::make_shared<PieceQueue>(2);
  // The callback keeps the pipe alone, never the connection or its executor.
  auto then = [queue, make] {
    try {
      SendReply(*queue, make());
    } catch (const std::exception& e) {
      SendReply(*queue, writeAPIError(500, e.what(), "InferenceError"));
    } catch (...) {
      SendReply(*queue, writeAPIError(500, "unknown failure", "InferenceError"));
    }
    queue->Close();
  };
  switch (inspector.AfterProbe(then)) {
    case State::kWaiting:
      // The reader may come after the reply: it takes what the queue already holds first.
      return Stream{.head = std::nullopt, .body = std::make_unique<PipeSource>(queue, r.executor)};
    case State::kFresh:
      // A probe ended since the caller looked. `make` still goes to the pool: the list may be
      // stale again by the time it runs, and then its snapshot probes.
      return Deferred{Lane::kGeneral, [make = std::move(make)] { return Response(make()); }};
    case State::kClaimed:
      break;
  }
  // Work dropped because the server stops never releases the claim; nothing probes after that.
  return Deferred{Lane::kGeneral, [&inspector, make = std::move(make)] {
                    inspector.RunClaimedProbe();
                    return Response(make());
                  }};
}

Response handleHealth(Request& r, StatusSources s) {
  if (auto gpus = s.inspector.CachedGPUCount()) {
    return healthReply(*gpus, s.sched.GetLoadedModels().size(), s.inspector.UptimeSeconds());
  }
  return afterProbe(r, s.inspector, [s] {
    const types::SystemStatus status =
        s.inspector.GetSystemStatus(s.sched.GetLoadedModels(), 0, s.engine.TotalInferences());
    return healthReply(status.GPUs ? status.GPUs->size() : 0,
                       status.ActiveModels ? status.ActiveModels->size() : 0, status.UptimeSeconds);
  });
}

Response handleVersion(Request&) {
  return JsonReply(
      200,
      "{\"api_compat\":\"v1\",\"build\":\"production-phase2\",\"version\":\"1.0.0-tarnwick\"}\n");
}

Response handleMetrics(Request& r, telemetry::TelemetryExporter& exporter,
                       runtime::HardwareInspector& inspector) {
  if (auto page = exporter.TryRender()) return metricsReply(std::move(*page));
  return afterProbe(r, inspector, [&exporter] { return metricsReply(exporter.Render()); });
}

}  // namespace tw::gateway
