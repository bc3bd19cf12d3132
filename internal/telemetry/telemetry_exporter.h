#pragma once
// TelemetryExporter: the metrics page in the Prometheus text exposition format (version 0.0.4):
// uptime, used VRAM per GPU, resident model count and response-cache hits, then the series of
// the section source (native generation), when one is set.
//
// The page is composed afresh on every call from a scheduler and inspector snapshot; the
// cache-hit counter is the only state and is atomic, so the exporter is safe from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/runtime/hardware_inspector.h"
#include "internal/scheduler/gpu_scheduler.h"

namespace tw::telemetry {

// The Content-Type of the page.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

class TelemetryExporter {
 public:
  TelemetryExporter(runtime::HardwareInspector& inspector, scheduler::GPUScheduler& sched)
      : inspector_(inspector), sched_(sched) {}

  // Counts one response-cache hit.
  void RecordCacheHit() { cacheHits_.fetch_add(1, std::memory_order_relaxed); }
  int64_t CacheHits() const { return cacheHits_.load(std::memory_order_relaxed); }

  // Appends the text `source` returns (complete series, each line ended by a newline) to every
  // page. Set before serving; `source` must be thread-safe and never wait long.
  void SetSectionSource(std::function<std::string()> source) { section_ = std::move(source); }

  // The whole page, every line ended by a newline.
  std::string Render() const;
  // The page when it needs no hardware probe (see HardwareInspector::TryGetSystemStatus), else
  // nothing. Never waits.
  std::optional<std::string> TryRender() const;

 private:
  runtime::HardwareInspector& inspector_;
  scheduler::GPUScheduler& sched_;
  std::atomic<int64_t> cacheHits_{0};
  std::function<std::string()> section_;
};

// Composes the page from a status snapshot and a cache-hit count. GPU names and backends are
// inserted into the labels as they are.
std::string RenderMetricsPage(const types::SystemStatus& status, int64_t cacheHits);

}  // namespace tw::telemetry
