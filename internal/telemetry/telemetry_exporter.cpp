#include "internal/telemetry/telemetry_exporter.h"

#include <fmt/format.h>

#include <iterator>

namespace tw::telemetry {

std::string RenderMetricsPage(const types::SystemStatus& status, int64_t cacheHits) {
  std::string page;
  page.reserve(640);
  auto out = std::back_inserter(page);
  fmt::format_to(out,
                 "# HELP tarnwick_uptime_seconds Total runtime uptime in seconds\n"
                 "# TYPE tarnwick_uptime_seconds counter\n"
                 "tarnwick_uptime_seconds {}\n"
                 "\n"
                 "# HELP tarnwick_gpu_vram_used_mb Used VRAM in megabytes\n"
                 "# TYPE tarnwick_gpu_vram_used_mb gauge\n",
                 status.UptimeSeconds);
  if (status.GPUs) {
    for (const auto& gpu : *status.GPUs) {
      fmt::format_to(out,
                     "tarnwick_gpu_vram_used_mb{{device=\"{}\",name=\"{}\",backend=\"{}\"}} {}\n",
                     gpu.DeviceID, gpu.Name, gpu.Backend, gpu.UsedVRAMMB);
    }
  }
  const size_t resident = status.ActiveModels ? status.ActiveModels->size() : 0;
  fmt::format_to(out,
                 "\n"
                 "# HELP tarnwick_active_loaded_models Models resident in GPU VRAM\n"
                 "# TYPE tarnwick_active_loaded_models gauge\n"
                 "tarnwick_active_loaded_models {}\n"
                 "\n"
                 "# HELP tarnwick_cache_hits_total Total KV cache hits\n"
                 "# TYPE tarnwick_cache_hits_total counter\n"
                 "tarnwick_cache_hits_total {}\n",
                 resident, cacheHits);
  return page;
}

std::string TelemetryExporter::Render() const {
  auto status = inspector_.GetSystemStatus(sched_.GetLoadedModels(), 0, 0);
  std::string page = RenderMetricsPage(status, CacheHits());
  if (section_) page += section_();
  return page;
}

std::optional<std::string> TelemetryExporter::TryRender() const {
  // Only the fields the page shows: the heap statistics of a full snapshot walk every allocator
  // arena and are not on the page.
  types::SystemStatus status;
  status.ActiveModels = sched_.GetLoadedModels();
  auto gpus = inspector_.CachedGPUs();
  if (!gpus) return std::nullopt;
  status.GPUs = std::move(*gpus);
  status.UptimeSeconds = inspector_.UptimeSeconds();
  std::string page = RenderMetricsPage(status, CacheHits());
  if (section_) page += section_();
  return page;
}

}  // namespace tw::telemetry
