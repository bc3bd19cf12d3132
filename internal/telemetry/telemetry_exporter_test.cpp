#include "internal/telemetry/telemetry_exporter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tw::telemetry {
namespace {

types::GPUStats gpu(int64_t id, std::string name, std::string backend, int64_t used) {
  types::GPUStats g;
  g.DeviceID = id;
  g.Name = std::move(name);
  g.Backend = std::move(backend);
  g.UsedVRAMMB = used;
  return g;
}

TEST(MetricsPage, ExactPageWithFallbackGpuAndNoResidentModels) {
  types::SystemStatus s;
  s.UptimeSeconds = 42;
  s.GPUs = std::vector{gpu(0, "Apple Metal Unified Memory Architecture", "metal", 4096)};
  EXPECT_EQ(RenderMetricsPage(s, 0),
            "# HELP tarnwick_uptime_seconds Total runtime uptime in seconds\n"
            "# TYPE tarnwick_uptime_seconds counter\n"
            "tarnwick_uptime_seconds 42\n"
            "\n"
            "# HELP tarnwick_gpu_vram_used_mb Used VRAM in megabytes\n"
            "# TYPE tarnwick_gpu_vram_used_mb gauge\n"
            "tarnwick_gpu_vram_used_mb{device=\"0\",name=\"Apple Metal Unified Memory "
            "Architecture\",backend=\"metal\"} 4096\n"
            "\n"
            "# HELP tarnwick_active_loaded_models Models resident in GPU VRAM\n"
            "# TYPE tarnwick_active_loaded_models gauge\n"
            "tarnwick_active_loaded_models 0\n"
            "\n"
            "# HELP tarnwick_cache_hits_total Total KV cache hits\n"
            "# TYPE tarnwick_cache_hits_total counter\n"
            "tarnwick_cache_hits_total 0\n");
}

TEST(MetricsPage, GpusInListOrderUnescapedAndCountsFilledIn) {
  types::SystemStatus s;
  s.GPUs = std::vector{gpu(1, "Card \"B\"", "cuda", 10), gpu(0, "A", "cuda", 20)};
  s.ActiveModels = std::vector<types::LoadedModel>(2);
  std::string page = RenderMetricsPage(s, 7);
  EXPECT_NE(
      page.find("tarnwick_gpu_vram_used_mb{device=\"1\",name=\"Card \"B\"\",backend=\"cuda\"} "
                "10\ntarnwick_gpu_vram_used_mb{device=\"0\",name=\"A\",backend=\"cuda\"} 20\n"
                "\n# HELP tarnwick_active_loaded_models"),
      std::string::npos)
      << page;
  EXPECT_NE(page.find("tarnwick_active_loaded_models 2\n"), std::string::npos);
  EXPECT_TRUE(page.ends_with("tarnwick_cache_hits_total 7\n"));
}

TEST(TelemetryExporter, CountsCacheHitsFromManyThreads) {
  runtime::HardwareInspector inspector;
  scheduler::GPUScheduler sched(3);
  TelemetryExporter exporter(inspector, sched);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) exporter.RecordCacheHit();
      });
    }
  }
  EXPECT_EQ(exporter.CacheHits(), 4000);
  EXPECT_TRUE(exporter.Render().ends_with("tarnwick_cache_hits_total 4000\n"));
}

// The page without a probe is the full page while the inspector's snapshot is fresh, and nothing
// when a probe would have to run.
TEST(TelemetryExporter, TryRenderMatchesRenderWhileTheSnapshotIsFresh) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  runtime::HardwareInspector inspector({.clock = [&now] { return now; }});
  scheduler::GPUScheduler sched(3);
  TelemetryExporter exporter(inspector, sched);
  EXPECT_FALSE(exporter.TryRender().has_value()) << "no snapshot yet";
  now += std::chrono::seconds(3);
  exporter.RecordCacheHit();
  const std::string page = exporter.Render();
  auto cached = exporter.TryRender();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, page);
  EXPECT_NE(page.find("tarnwick_uptime_seconds 3\n"), std::string::npos) << page;
  now += std::chrono::milliseconds(1001);
  EXPECT_FALSE(exporter.TryRender().has_value()) << "the snapshot is stale";
}

}  // namespace
}  // namespace tw::telemetry
